// Uniform content types, as far as the extension uses them: a type by its
// identifier with the types it conforms to, the folder and data types, and
// the look-up of a file's type by its name extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fp {

class ContentType {
  public:
    // The type with this identifier and every type it conforms to (its
    // own identifier aside), nearest first.
    ContentType(std::string identifier, std::vector<std::string> supertypes);

    const std::string& identifier() const { return identifier_; }
    // True for the same type and for any type it conforms to.
    bool conformsTo(const ContentType& other) const;
    bool operator==(const ContentType& other) const { return identifier_ == other.identifier_; }

    static const ContentType& folder();  // "public.folder"
    static const ContentType& data();    // "public.data"
    static const ContentType& item();    // "public.item"

  private:
    std::string identifier_;
    std::vector<std::string> supertypes_;
};

// The type for a file name extension (without its dot, any case) from a
// built-in table, when it names a type that conforms to `conformingTo`;
// none for an unknown or empty extension.
std::optional<ContentType> contentTypeForExtension(std::string_view extension,
                                                   const ContentType& conformingTo);

}  // namespace fp
