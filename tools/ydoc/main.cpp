// ydoc: inspects Yjs documents kept as files of version 1 updates.
//
//   ydoc json FILE...      apply the updates in order to an empty document and print it as JSON
//   ydoc merge OUT FILE... apply them and write the whole state as one update to OUT
//   ydoc sv FILE...        print the state vector as {"client": clock, ...}
//
// The JSON is what JSON.stringify gives for yjs's own view of each root type (Y.Map/Y.Array toJSON(),
// Y.Text toString()), so tests can compare our reading of a document with yjs's.

#include <document_bridge/SyncDocument.h>
#include <ycrdt/ycrdt.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char *usage = "usage: ydoc json FILE...\n"
                              "       ydoc merge OUT FILE...\n"
                              "       ydoc sv FILE...\n";

struct Failure {
    std::string message;
};

json toJson(ycrdt::Transaction &txn, const ycrdt::Value &value);

json mapToJson(ycrdt::Transaction &txn, const ycrdt::Map &map)
{
    json object = json::object();
    for (const auto &[key, value] : map.entries(txn)) {
        // JSON.stringify leaves out object members whose value is undefined.
        if (!value.is<ycrdt::Undefined>())
            object[key] = toJson(txn, value);
    }
    return object;
}

json listToJson(ycrdt::Transaction &txn, const std::vector<ycrdt::Value> &values)
{
    json array = json::array();
    for (const auto &value : values)
        array.push_back(value.is<ycrdt::Undefined>() ? json(nullptr) : toJson(txn, value));
    return array;
}

json toJson(ycrdt::Transaction &txn, const ycrdt::Value &value)
{
    return std::visit(
        [&](const auto &v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ycrdt::Undefined> || std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                                 std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(v))
                    return nullptr; // as JSON.stringify writes NaN and Infinity
                // JavaScript has one number type: 3.0 prints as 3.
                if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0)
                    return static_cast<int64_t>(v);
                return v;
            } else if constexpr (std::is_same_v<T, ycrdt::Bytes>) {
                // JSON.stringify of a Uint8Array: an object of index to byte.
                json object = json::object();
                for (size_t i = 0; i < v.size(); ++i)
                    object[std::to_string(i)] = v[i];
                return object;
            } else if constexpr (std::is_same_v<T, ycrdt::Value::List>) {
                return listToJson(txn, v);
            } else if constexpr (std::is_same_v<T, ycrdt::Value::Object>) {
                json object = json::object();
                for (const auto &[key, member] : v) {
                    if (!member.template is<ycrdt::Undefined>())
                        object[key] = toJson(txn, member);
                }
                return object;
            } else if constexpr (std::is_same_v<T, ycrdt::BigInt>) {
                return v.value; // JSON.stringify refuses BigInt; the number is the useful reading
            } else if constexpr (std::is_same_v<T, ycrdt::Map>) {
                return mapToJson(txn, v);
            } else if constexpr (std::is_same_v<T, ycrdt::Text>) {
                return v.toString(txn);
            } else if constexpr (std::is_same_v<T, ycrdt::Array>) {
                return listToJson(txn, v.values(txn));
            } else if constexpr (std::is_same_v<T, ycrdt::SubDoc>) {
                return json::object(); // an unloaded sub-document has no shared types yet
            } else {
                return nullptr; // XML types are carried, not interpreted
            }
        },
        value.v);
}

void loadInto(ycrdt::Doc &doc, const std::vector<std::string> &files)
{
    for (const std::string &file : files) {
        std::vector<uint8_t> bytes;
        try {
            bytes = velkari::BinaryCompat::readFile(file);
        } catch (const std::system_error &error) {
            throw Failure{"cannot read " + file + ": " + error.code().message()};
        }
        try {
            doc.applyUpdate(bytes);
        } catch (const ycrdt::DecodeError &error) {
            throw Failure{file + " is not a Yjs version 1 update: " + error.what()};
        }
    }
}

json documentJson(ycrdt::Doc &doc)
{
    json result = json::object();
    for (const auto &[name, kind] : doc.roots()) {
        const ycrdt::TypeKind effective = kind == ycrdt::TypeKind::Unknown ? doc.guessKind(name) : kind;
        switch (effective) {
        case ycrdt::TypeKind::Map: {
            ycrdt::Map map = doc.getMap(name);
            result[name] = doc.transact([&](ycrdt::Transaction &txn) { return mapToJson(txn, map); });
            break;
        }
        case ycrdt::TypeKind::Text: {
            ycrdt::Text text = doc.getText(name);
            result[name] = doc.transact([&](ycrdt::Transaction &txn) { return text.toString(txn); });
            break;
        }
        case ycrdt::TypeKind::Array: {
            ycrdt::Array array = doc.getArray(name);
            result[name] = doc.transact([&](ycrdt::Transaction &txn) { return listToJson(txn, array.values(txn)); });
            break;
        }
        case ycrdt::TypeKind::Unknown:
        case ycrdt::TypeKind::Other:
            break; // XML roots, or a root with nothing left in it
        }
    }
    return result;
}

// A full disk must not pass for a printed document.
void print(const std::string &text)
{
    std::cout << text << "\n" << std::flush;
    if (!std::cout)
        throw Failure{"cannot write the output"};
}

int run(const std::vector<std::string> &args)
{
    if (args.empty())
        throw Failure{};
    const std::string &command = args[0];
    if (command == "json" && args.size() >= 2) {
        ycrdt::Doc doc;
        loadInto(doc, {args.begin() + 1, args.end()});
        print(documentJson(doc).dump(-1, ' ', false, json::error_handler_t::replace));
        return 0;
    }
    if (command == "sv" && args.size() >= 2) {
        ycrdt::Doc doc;
        loadInto(doc, {args.begin() + 1, args.end()});
        json result = json::object();
        for (const auto &[client, clock] : doc.stateVector())
            result[std::to_string(client)] = clock;
        print(result.dump());
        return 0;
    }
    if (command == "merge" && args.size() >= 3) {
        ycrdt::Doc doc;
        loadInto(doc, {args.begin() + 2, args.end()});
        try {
            velkari::BinaryCompat::writeFile(args[1], doc.encodeStateAsUpdate());
        } catch (const std::system_error &error) {
            throw Failure{"cannot write " + args[1] + ": " + error.code().message()};
        }
        return 0;
    }
    throw Failure{};
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run({argv + 1, argv + argc});
    } catch (const Failure &failure) {
        if (failure.message.empty())
            std::cerr << usage;
        else
            std::cerr << "ydoc: " << failure.message << "\n";
    } catch (const std::exception &error) {
        std::cerr << "ydoc: " << error.what() << "\n";
    }
    return 1;
}
