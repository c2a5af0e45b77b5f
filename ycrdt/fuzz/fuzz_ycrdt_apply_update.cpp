// libFuzzer target: arbitrary bytes as updates. The first byte splits the input into two updates applied in turn,
// so pending structs and delete ranges get retried against a document that already holds something. Whatever is
// accepted must re-encode into an update another document accepts with the same state.
#include <ycrdt/ycrdt.h>

#include <cstdlib>

namespace {

void readAll(ycrdt::Doc &doc)
{
    auto roots = doc.roots();
    doc.transact([&](ycrdt::Transaction &t) {
        for (auto &[name, kind] : roots) {
            ycrdt::TypeKind k = kind == ycrdt::TypeKind::Unknown ? doc.guessKind(name) : kind;
            if (k == ycrdt::TypeKind::Map)
                doc.getMap(name).entries(t);
            else if (k == ycrdt::TypeKind::Text)
                doc.getText(name).toString(t);
            else if (k == ycrdt::TypeKind::Array)
                doc.getArray(name).values(t);
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t split = std::min<size_t>(data[0], size - 1);
    std::span<const uint8_t> rest(data + 1, size - 1);
    ycrdt::Doc doc(1);
    bool any = false;
    for (auto part : {rest.subspan(0, split), rest.subspan(split)}) {
        try {
            doc.applyUpdate(part);
            any = true;
        } catch (const ycrdt::DecodeError &) {
        }
    }
    if (!any)
        return 0;
    readAll(doc);
    ycrdt::Bytes encoded = doc.encodeStateAsUpdate();
    ycrdt::Doc copy(2);
    copy.applyUpdate(encoded); // must not throw: we wrote it
    if (!doc.hasPending() && copy.stateVector() != doc.stateVector())
        std::abort();
    readAll(copy);
    doc.encodeStateAsUpdate(doc.encodeStateVector());
    return 0;
}
