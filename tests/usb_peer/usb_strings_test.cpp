// Where the libusb host gets a device's names: the kernel's sysfs files when
// the device has a node there, else the device's string descriptors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/usb/string_descriptor.hpp"
#include "platform/usb/sysfs.hpp"
#include "testing/lib/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::usb::string_descriptor_text;
using korvel_core::usb::sysfs_device_name;
using korvel_core::usb::SysfsDevice;

// Builds a fake sysfs device tree inside a temporary folder, so SysfsDevice::find reads only the
// files each test writes and never the machine's own devices.
class SysfsTree : public testing::Test {
  protected:
    // Creates any missing parent folders first, so a sibling interface folder such as "2-1.4:1.0"
    // needs no setup of its own; the text is written as given, trailing newline included.
    void write(const std::string& relative, const std::string& text) {
        fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    korvel_testing::TempFolder folder_;
    // This takes its value from folder_, which works only because folder_ is declared above it and
    // is therefore constructed first.
    fs::path root_ = folder_.path();
};

// A root hub, with no ports, is named "usb" and then its bus; any other device is named by its
// bus, a dash and its ports joined by dots, so bus 1 with ports {1, 4, 12} gives "1-1.4.12".
TEST(SysfsDeviceName, FollowsTheKernelsNaming) {
    EXPECT_EQ(sysfs_device_name(1, {}), "usb1");
    EXPECT_EQ(sysfs_device_name(3, {2}), "3-2");
    EXPECT_EQ(sysfs_device_name(1, {1, 4, 12}), "1-1.4.12");
}

TEST_F(SysfsTree, ReadsStringsOfTheNodeAtThatPortPath) {
    write("2-1.4/busnum", "2\n");
    write("2-1.4/devnum", "7\n");
    write("2-1.4/serial", "R58M1234ABC\n");
    write("2-1.4/product", "Galaxy S10\n");
    write("2-1.4:1.0/interface", "MTP\n");
    write("2-1.4:1.1/bAlternateSetting", " 0\n");

    // The node is found by the folder name built from bus and ports, and is accepted only if its
    // busnum and devnum files match.
    auto node = SysfsDevice::find(root_.string(), 2, {1, 4}, 7);
    ASSERT_TRUE(node);
    // Values lose their trailing newline but keep leading white space, as the " 0" below shows.
    EXPECT_EQ(node->attribute("serial"), "R58M1234ABC");
    EXPECT_EQ(node->attribute("product"), "Galaxy S10");
    EXPECT_EQ(node->interface_attribute(1, 0, "interface"), "MTP");
    EXPECT_EQ(node->interface_attribute(1, 1, "bAlternateSetting"), " 0");
    // A device without a serial has no serial file: no string, not an empty one.
    fs::remove(root_ / "2-1.4/serial");
    // The file is removed after find, so this shows that attributes are read when asked for, not
    // when the node is found.
    EXPECT_EQ(node->attribute("serial"), std::nullopt);
    // No "2-1.4:1.2" folder was written, so interface 2 has no attributes.
    EXPECT_EQ(node->interface_attribute(1, 2, "interface"), std::nullopt);
}

TEST_F(SysfsTree, RefusesANodeThatIsAnotherDevice) {
    // The emulated responder reports bus 1 port 1 address 2; a real device on
    // that port must not lend it its serial.
    write("1-1/busnum", "1\n");
    write("1-1/devnum", "5\n");
    write("1-1/serial", "not-the-responder\n");
    struct Case {
        const char* name;
        uint8_t bus;
        std::vector<uint8_t> ports;
        uint8_t address;
        bool found;
    };
    const Case cases[] = {
        {"same bus, port and address", 1, {1}, 5, true},
        {"other address on that port", 1, {1}, 2, false},
        {"no node for that port path", 1, {2}, 5, false},
        {"other bus", 2, {1}, 5, false},
    };
    // A node whose folder matches the bus and port path is still refused when its devnum differs
    // from the address asked for.
    for (const Case& c : cases) {
        EXPECT_EQ(SysfsDevice::find(root_.string(), c.bus, c.ports, c.address).has_value(), c.found)
            << c.name;
    }
}

// The root hub's own folder is "usb3", but its interfaces live under "3-0:1.0", so
// interface_attribute has to switch to the bus-zero form.
TEST_F(SysfsTree, RootHubInterfacesUseTheBusZeroName) {
    write("usb3/busnum", "3\n");
    write("usb3/devnum", "1\n");
    write("3-0:1.0/interface", "hub\n");
    auto node = SysfsDevice::find(root_.string(), 3, {}, 1);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->interface_attribute(1, 0, "interface"), "hub");
}

// Byte 0 is the declared length, byte 1 the descriptor type (3 for a string), and the rest holds
// UTF-16 code units, low byte first. A wrong type or fewer than 2 bytes gives no text. An unpaired
// surrogate does not lose the rest of the string.
TEST(StringDescriptorText, DecodesUtf16AsTheDeviceSentIt) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"ascii", {8, 3, 'M', 0, 'T', 0, 'P', 0}, "MTP"},
        {"empty string", {2, 3}, ""},
        {"non-ascii in the basic plane", {6, 3, 0xE9, 0x00, 0x16, 0x04}, "\xC3\xA9\xD0\x96"},
        {"surrogate pair", {6, 3, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {"lone high surrogate at the end", {6, 3, 'a', 0, 0x3D, 0xD8}, "a\xEF\xBF\xBD"},
        {"lone low surrogate",
         {6, 3, 0x00, 0xDE, 'b', 0},
         "\xEF\xBF\xBD"
         "b"},
        {"length beyond what arrived", {20, 3, 'o', 0, 'k', 0}, "ok"},
        {"length shorter than what arrived", {4, 3, 'o', 0, 'k', 0}, "o"},
        {"odd trailing byte dropped", {5, 3, 'o', 0, 'k'}, "o"},
        {"not a string descriptor", {4, 2, 'o', 0}, std::nullopt},
        {"too short", {2}, std::nullopt},
    };
    // Only the shorter of the declared and the received length is read. With {20, 3, 'o', 0, 'k',
    // 0}, 6 bytes arrived, which leaves 4 payload bytes and gives "ok". With a declared length of
    // 4 only 2 payload bytes remain, giving "o". With 5, the odd last byte is dropped, which also
    // gives "o".
    for (const Case& c : cases) {
        EXPECT_EQ(string_descriptor_text(c.bytes.data(), c.bytes.size()), c.text) << c.name;
    }
}

}  // namespace
