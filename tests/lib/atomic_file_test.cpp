#include "lib/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::AtomicFile;
using korvel_testing::files_in;
using korvel_testing::TempFolder;

// A download over a pipe or a device would replace it with a plain file
// (as root, a download "to /dev/null" would remove the device).
TEST(AtomicFile, NeverTakesThePlaceOfAPipeOrDevice) {
    TempFolder tmp;
    const std::string fifo = tmp / "null";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto file = AtomicFile::create(fifo);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "“" + fifo + "” is not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"null"});
}

}  // namespace
