// Reading values out of items, as yjs's getContent gives them.
#include "Internal.h"

namespace ycrdt::detail {

Value DocImpl::typeValue(YType *t)
{
    switch (t->kind) {
    case TypeKind::Map:
        return Value(Map(t));
    case TypeKind::Text:
        return Value(Text(t));
    case TypeKind::Array:
        return Value(Array(t));
    default:
        return Value(OtherType{t->typeRef});
    }
}

Value DocImpl::elementValue(const Content &c, size_t k)
{
    size_t begin = c.offs[k];
    size_t end = k + 1 < c.offs.size() ? c.offs[k + 1] : c.payload.size();
    std::string_view raw(c.payload.data() + begin, end - begin);
    if (c.kind == kAny) {
        Decoder d(raw);
        return readAny(d);
    }
    auto v = parseJson(raw);
    return v ? std::move(*v) : Value();
}

// Every value of an item's content, as yjs getContent gives them.
void DocImpl::contentValues(const Item *item, std::vector<Value> &out)
{
    const Content &c = item->content;
    switch (c.kind) {
    case kAny:
    case kJSON:
        for (size_t k = 0; k < c.offs.size(); ++k)
            out.push_back(elementValue(c, k));
        break;
    case kBinary:
        out.emplace_back(Bytes(c.payload.begin(), c.payload.end()));
        break;
    case kString: {
        // getContent splits a string into UTF-16 units; a surrogate half has no UTF-8 form.
        for (size_t i = 0; i < c.payload.size();) {
            unsigned char ch = uint8_t(c.payload[i]);
            size_t len = ch < 0x80 ? 1 : ch < 0xe0 ? 2 : ch < 0xf0 ? 3 : 4;
            if (len == 4) {
                out.emplace_back(std::string("\xEF\xBF\xBD"));
                out.emplace_back(std::string("\xEF\xBF\xBD"));
            } else {
                out.emplace_back(c.payload.substr(i, len));
            }
            i += len;
        }
        break;
    }
    case kEmbed: {
        auto v = parseJson(c.payload);
        out.push_back(v ? std::move(*v) : Value());
        break;
    }
    case kType:
        out.push_back(typeValue(c.type));
        break;
    case kDoc:
        out.emplace_back(SubDoc{c.payload});
        break;
    default:
        break;
    }
}

std::optional<Value> DocImpl::mapGet(YType *t, std::string_view key)
{
    auto it = t->map.find(key);
    if (it == t->map.end() || it->second->deleted())
        return std::nullopt;
    return lastValue(it->second);
}

bool DocImpl::mapReadString(YType *t, std::string_view key, const std::function<void(std::string_view)> &visit)
{
    auto it = t->map.find(key);
    return it != t->map.end() && itemString(it->second, visit);
}

bool DocImpl::itemString(Item *item, const std::function<void(std::string_view)> &visit)
{
    if (item->deleted())
        return false;
    const Content &c = item->content;
    if (c.kind == kAny) {
        if (c.offs.empty())
            return false;
        // The last element, in its encoded form: a string is its tag (119) and the UTF-8 bytes, which are handed
        // on where they lie. Large values (a file's content) are read this way, and a copy of them costs more than
        // everything else the reader does.
        const size_t begin = c.offs.back();
        Decoder d(std::string_view(c.payload.data() + begin, c.payload.size() - begin));
        if (d.byte() != 119)
            return false;
        const std::string_view string = d.varBytes();
        // Text that is not UTF-8 is no string to get either.
        if (!Decoder::validUtf8(string))
            return false;
        visit(string);
        return true;
    }
    const Value value = lastValue(item);
    const auto *string = value.getIf<std::string>();
    if (!string)
        return false;
    visit(*string);
    return true;
}

Value DocImpl::lastValue(Item *item)
{
    const Content &c = item->content;
    if (c.kind == kAny || c.kind == kJSON)
        return c.offs.empty() ? Value() : elementValue(c, c.offs.size() - 1);
    std::vector<Value> vals;
    contentValues(item, vals);
    return vals.empty() ? Value() : std::move(vals.back());
}

} // namespace ycrdt::detail
