// Placeholder bodies while the core is written; the interface is final.
#include <ycrdt/ycrdt.h>

namespace ycrdt {
namespace detail {
struct DocImpl {
    ClientID client = 0;
};
} // namespace detail

Doc::Doc() : Doc(ClientID(1)) {}
Doc::Doc(ClientID id) : impl_(std::make_unique<detail::DocImpl>())
{
    impl_->client = id;
}
Doc::~Doc() = default;
ClientID Doc::clientID() const
{
    return impl_->client;
}
Map Doc::getMap(std::string_view)
{
    return Map();
}
Text Doc::getText(std::string_view)
{
    return Text();
}
Array Doc::getArray(std::string_view)
{
    return Array();
}
std::vector<std::pair<std::string, TypeKind>> Doc::roots() const
{
    return {};
}
TypeKind Doc::guessKind(std::string_view) const
{
    return TypeKind::Unknown;
}
void Doc::begin() {}
void Doc::commit() {}
Bytes Doc::encodeStateVector() const
{
    return {0};
}
std::map<ClientID, uint64_t> Doc::stateVector() const
{
    return {};
}
Bytes Doc::encodeStateAsUpdate(std::span<const uint8_t>) const
{
    return {0, 0};
}
void Doc::applyUpdate(std::span<const uint8_t>) {}
bool Doc::hasPending() const
{
    return false;
}

std::optional<Value> Map::get(Transaction &, std::string_view) const
{
    return std::nullopt;
}
void Map::set(Transaction &, std::string_view, Value) {}
void Map::remove(Transaction &, std::string_view) {}
bool Map::has(Transaction &, std::string_view) const
{
    return false;
}
std::vector<std::pair<std::string, Value>> Map::entries(Transaction &) const
{
    return {};
}
size_t Map::size(Transaction &) const
{
    return 0;
}
Map Map::setMap(Transaction &, std::string_view)
{
    return Map();
}
Text Map::setText(Transaction &, std::string_view)
{
    return Text();
}
Array Map::setArray(Transaction &, std::string_view)
{
    return Array();
}

std::string Text::toString(Transaction &) const
{
    return {};
}
size_t Text::length(Transaction &) const
{
    return 0;
}
void Text::insert(Transaction &, size_t, std::string_view) {}
void Text::remove(Transaction &, size_t, size_t) {}

size_t Array::length(Transaction &) const
{
    return 0;
}
std::vector<Value> Array::values(Transaction &) const
{
    return {};
}
std::optional<Value> Array::get(Transaction &, size_t) const
{
    return std::nullopt;
}
void Array::insert(Transaction &, size_t, std::vector<Value>) {}
void Array::push(Transaction &, std::vector<Value>) {}
void Array::remove(Transaction &, size_t, size_t) {}
Map Array::insertMap(Transaction &, size_t)
{
    return Map();
}
Text Array::insertText(Transaction &, size_t)
{
    return Text();
}
Array Array::insertArray(Transaction &, size_t)
{
    return Array();
}

std::map<ClientID, uint64_t> decodeStateVector(std::span<const uint8_t>)
{
    return {};
}
Bytes mergeUpdates(const std::vector<Bytes> &)
{
    return {0, 0};
}
} // namespace ycrdt
