// An ignore file and a path, separated by the first NUL byte: parsing and matching must neither crash nor take long,
// whatever the Unicode or the number of wildcards.
#include "sync_ignore/SyncIgnore.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view rules = input.substr(0, split);
    const std::string_view path = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const auto ignore = velkari::SyncIgnore::fromText(rules);
    ignore.isIgnored(path, false);
    ignore.isIgnored(path, true);
    return 0;
}
