// Any text a peer puts in the shared document's "meta" map: reading never crashes, and whatever reads back writes
// JSON that reads as the same value (times within the rounding of the millisecond number).
#include "file_tree/FileMetadata.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto metadata = velkari::FileMetadata::fromJSON(text);
    if (!metadata)
        return 0;
    const auto again = velkari::FileMetadata::fromJSON(metadata->toJSON());
    if (!again || again->relativePath != metadata->relativePath || again->contentHash != metadata->contentHash ||
        again->size != metadata->size || again->isDirectory != metadata->isDirectory ||
        std::abs((again->modifiedDate - metadata->modifiedDate).count()) > 4000)
        std::abort();
    return 0;
}
