/*
 * Maps a file name extension to a content type through a fixed table and answers whether one type
 * conforms to another. Each row lists the extensions it covers, an identifier and a flat list of
 * supertypes. A ContentType built from a row carries that list, so conformsTo is an equality or
 * membership test that never walks further up. A lookup lowercases the extension, takes the first
 * row listing it as a whole word, and gives that type only when it conforms to the type asked for.
 * The folder, data and item types are each built once and shared.
 */
#include "finder/platform/content_type.hpp"

#include <algorithm>
#include <cctype>

namespace fp {
namespace {

struct Known {
    // Whole words only, matched after the lookup lowercases its input.
    const char* extensions;  // blank-separated, lower case
    const char* identifier;
    std::vector<std::string> supertypes;
};

// Each list must hold every ancestor the type is meant to conform to, since supertypes' own
// supertypes are never consulted; archives carry no public.content, so they don't conform to it.
const std::vector<std::string> kImage = {"public.image", "public.data", "public.content",
                                         "public.item"};
const std::vector<std::string> kMovie = {"public.movie", "public.audiovisual-content",
                                         "public.data", "public.content", "public.item"};
const std::vector<std::string> kAudio = {"public.audio", "public.audiovisual-content",
                                         "public.data", "public.content", "public.item"};
const std::vector<std::string> kText = {"public.text", "public.data", "public.content",
                                        "public.item"};
const std::vector<std::string> kArchive = {"public.archive", "public.data", "public.item"};
const std::vector<std::string> kDocument = {"public.composite-content", "public.content",
                                            "public.data", "public.item"};

// What phones hold most: camera pictures and movies, music, documents and
// downloads.
const std::vector<Known>& table() {
    // Built once on first use and never changed; the first row holding an extension decides its
    // lookup, so no later row with that extension is ever reached.
    static const std::vector<Known> known = {
        {"jpg jpeg jpe", "public.jpeg", kImage},
        {"png", "public.png", kImage},
        {"gif", "com.compuserve.gif", kImage},
        {"heic", "public.heic", kImage},
        {"heif", "public.heif", kImage},
        {"webp", "org.webmproject.webp", kImage},
        {"bmp", "com.microsoft.bmp", kImage},
        {"tif tiff", "public.tiff", kImage},
        {"dng", "com.adobe.raw-image", kImage},
        {"svg", "public.svg-image", kImage},
        {"mp4", "public.mpeg-4", kMovie},
        {"m4v", "com.apple.m4v-video", kMovie},
        {"mov qt", "com.apple.quicktime-movie", kMovie},
        {"3gp 3gpp", "public.3gpp", kMovie},
        {"mkv", "org.matroska.mkv", kMovie},
        {"webm", "org.webmproject.webm", kMovie},
        {"avi", "public.avi", kMovie},
        {"mp3", "public.mp3", kAudio},
        {"m4a", "com.apple.m4a-audio", kAudio},
        {"aac", "public.aac-audio", kAudio},
        {"wav", "com.microsoft.waveform-audio", kAudio},
        {"flac", "org.xiph.flac", kAudio},
        {"ogg oga", "org.xiph.ogg-audio", kAudio},
        {"opus", "org.xiph.opus", kAudio},
        {"amr", "org.3gpp.adaptive-multi-rate-audio", kAudio},
        {"txt text", "public.plain-text", kText},
        {"csv", "public.comma-separated-values-text", kText},
        {"json", "public.json", kText},
        {"xml", "public.xml", kText},
        {"html htm", "public.html", kText},
        {"md markdown", "net.daringfireball.markdown", kText},
        {"log", "com.apple.log", kText},
        {"vcf", "public.vcard", kText},
        {"pdf", "com.adobe.pdf", kDocument},
        {"doc", "com.microsoft.word.doc", kDocument},
        {"docx", "org.openxmlformats.wordprocessingml.document", kDocument},
        {"xls", "com.microsoft.excel.xls", kDocument},
        {"xlsx", "org.openxmlformats.spreadsheetml.sheet", kDocument},
        {"ppt", "com.microsoft.powerpoint.ppt", kDocument},
        {"pptx", "org.openxmlformats.presentationml.presentation", kDocument},
        {"odt", "org.oasis-open.opendocument.text", kDocument},
        {"epub", "org.idpf.epub-container", kDocument},
        {"zip", "public.zip-archive", kArchive},
        {"gz gzip", "org.gnu.gnu-zip-archive", kArchive},
        {"tar", "public.tar-archive", kArchive},
        {"bz2", "public.bzip2-archive", kArchive},
        {"7z", "org.7-zip.7-zip-archive", kArchive},
        {"rar", "com.rarlab.rar-archive", kArchive},
        {"apk", "com.android.package-archive", kArchive},
    };
    return known;
}

// Compares whole pieces: for "jpg jpeg jpe" and "jpe", the pieces "jpg" and "jpeg" fail and the
// last piece, taken up to npos, matches; "jp" matches nothing.
bool listed(const char* blankSeparated, const std::string& word) {
    std::string_view rest = blankSeparated;
    while (!rest.empty()) {
        size_t end = rest.find(' ');
        if (rest.substr(0, end) == word) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

ContentType::ContentType(std::string identifier, std::vector<std::string> supertypes)
    : identifier_(std::move(identifier)), supertypes_(std::move(supertypes)) {}

// True for the same identifier or for one among this type's supertypes: public.jpeg conforms to
// public.image and public.item, while public.png does not conform to public.text.
bool ContentType::conformsTo(const ContentType& other) const {
    return identifier_ == other.identifier_ || std::find(supertypes_.begin(), supertypes_.end(),
                                                         other.identifier_) != supertypes_.end();
}

// Built once on first call and returned by reference, so callers may keep the reference.
const ContentType& ContentType::folder() {
    static const ContentType type("public.folder", {"public.directory", "public.item"});
    return type;
}

const ContentType& ContentType::data() {
    static const ContentType type("public.data", {"public.item"});
    return type;
}

const ContentType& ContentType::item() {
    static const ContentType type("public.item", {});
    return type;
}

std::optional<ContentType> contentTypeForExtension(std::string_view extension,
                                                   const ContentType& conformingTo) {
    // An empty extension has no type; otherwise case is ignored, so "JPG" finds public.jpeg.
    if (extension.empty()) return std::nullopt;
    std::string lower(extension);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Known& k : table()) {
        if (!listed(k.extensions, lower)) continue;
        ContentType type(k.identifier, k.supertypes);
        // The first matching row is final: if its type doesn't conform, the answer is none, so
        // "zip" asked to conform to public.content gives none.
        if (!type.conformsTo(conformingTo)) return std::nullopt;
        return type;
    }
    return std::nullopt;
}

}  // namespace fp
