// Command-line driver that lets the Node interop tests feed updates to ycrdt and read back what it made of them.
//
//   json FILE...               apply the updates in order, print every root type as JSON
//   sv FILE...                 print the state vector as {"client": clock}
//   encode OUT [SVFILE] FILE...  write encodeStateAsUpdate (against the state vector in SVFILE, "-" for none)
//   edit OUT OPS FILE...       apply the updates, run the edits in the JSON file OPS as one transaction and write
//                              the update from the state before the edits to OUT
//   changes FILE...            apply the updates one at a time; for each print the keys it changed, as
//                              {"root": [keys], "root.key": [keys of the map nested there]}
// Values print as yjs gives them, with the non-JSON ones tagged: {"$bytes": hex}, {"$undefined": true},
// {"$bigint": "n"}.
#include <ycrdt/ycrdt.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

using nlohmann::json;

namespace {

// Reads the whole file in binary mode, so bytes are not translated; a file that cannot be opened
// throws.
ycrdt::Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return ycrdt::Bytes(s.begin(), s.end());
}

// Creates or truncates the file; the stream state is checked after the write, so both open and
// write failures throw.
void writeFile(const std::string &path, const ycrdt::Bytes &b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Forward declaration, because toJson and the map and array printers call each other recursively
// for nested types.
json toJson(ycrdt::Transaction &t, const ycrdt::Value &v);

json textJson(ycrdt::Transaction &t, ycrdt::Text x)
{
    return x.toString(t);
}
json mapJson(ycrdt::Transaction &t, ycrdt::Map m)
{
    json o = json::object();
    for (auto &[k, v] : m.entries(t))
        o[k] = toJson(t, v);
    return o;
}
json arrayJson(ycrdt::Transaction &t, ycrdt::Array a)
{
    json o = json::array();
    for (auto &v : a.values(t))
        o.push_back(toJson(t, v));
    return o;
}

// Maps each alternative of the value variant to JSON. Values JSON cannot express directly are
// wrapped in single-key tag objects, so a test can tell them apart from plain data.
json toJson(ycrdt::Transaction &t, const ycrdt::Value &v)
{
    return std::visit(
        [&](const auto &x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ycrdt::Undefined>) {
                return json{{"$undefined", true}};
            } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                                 std::is_same_v<T, std::string>) {
                // bool, int64_t, double and string go straight into JSON.
                return x;
            } else if constexpr (std::is_same_v<T, ycrdt::Bytes>) {
                // Each byte is formatted by "%02x" into a three-char buffer (two digits plus the
                // terminator), giving lowercase hex that fromJson can read back.
                std::string hex;
                char buf[3];
                for (uint8_t b : x) {
                    std::snprintf(buf, sizeof buf, "%02x", b);
                    hex += buf;
                }
                return json{{"$bytes", hex}};
            } else if constexpr (std::is_same_v<T, ycrdt::Value::List>) {
                json a = json::array();
                for (auto &i : x)
                    a.push_back(toJson(t, i));
                return a;
            } else if constexpr (std::is_same_v<T, ycrdt::Value::Object>) {
                json o = json::object();
                for (auto &[k, i] : x)
                    o[k] = toJson(t, i);
                return o;
            } else if constexpr (std::is_same_v<T, ycrdt::BigInt>) {
                // The big integer is carried as a decimal string in a tag rather than as a JSON
                // number.
                return json{{"$bigint", std::to_string(x.value)}};
            } else if constexpr (std::is_same_v<T, ycrdt::Map>) {
                return mapJson(t, x);
            } else if constexpr (std::is_same_v<T, ycrdt::Text>) {
                return textJson(t, x);
            } else if constexpr (std::is_same_v<T, ycrdt::Array>) {
                return arrayJson(t, x);
            } else if constexpr (std::is_same_v<T, ycrdt::SubDoc>) {
                // A subdocument is shown only by its guid; its contents are not printed.
                return json{{"$doc", x.guid}};
            } else {
                // Any remaining alternative is shown as a tag holding its typeRef.
                return json{{"$type", x.typeRef}};
            }
        },
        v.v);
}

// Builds a value from JSON, roughly reversing toJson. Integers are tested before other numbers, so
// 3 becomes int64_t and 3.5 becomes double.
ycrdt::Value fromJson(const json &j)
{
    if (j.is_null())
        return ycrdt::Value(nullptr);
    if (j.is_boolean())
        return ycrdt::Value(j.get<bool>());
    if (j.is_number_integer())
        return ycrdt::Value(j.get<int64_t>());
    if (j.is_number())
        return ycrdt::Value(j.get<double>());
    if (j.is_string())
        return ycrdt::Value(j.get<std::string>());
    if (j.is_array()) {
        ycrdt::Value::List l;
        for (auto &i : j)
            l.push_back(fromJson(i));
        return ycrdt::Value(std::move(l));
    }
    // Any object with a "$bytes" key becomes bytes, and its other keys are ignored. The i + 1 <
    // size test drops a trailing odd digit, so "abc" yields the single byte 0xAB. Other tags such
    // as "$undefined" are not recognised and fall through to a plain object.
    if (j.contains("$bytes")) {
        std::string hex = j["$bytes"];
        ycrdt::Bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return ycrdt::Value(std::move(b));
    }
    // Any other object becomes a nested Object, converted recursively.
    ycrdt::Value::Object o;
    for (auto &[k, v] : j.items())
        o[k] = fromJson(v);
    return ycrdt::Value(std::move(o));
}

// Applies the files in argv order, starting at index from; a file that cannot be read throws, and
// later files are not applied.
void applyFiles(ycrdt::Doc &doc, int argc, char **argv, int from)
{
    for (int i = from; i < argc; ++i)
        doc.applyUpdate(readFile(argv[i]));
}

// Prints every root whose kind resolves to map, text or array. Roots of any other kind are left
// out.
json docJson(ycrdt::Doc &doc)
{
    json out = json::object();
    auto roots = doc.roots();
    doc.transact([&](ycrdt::Transaction &t) {
        for (auto &[name, kind] : roots) {
            // A root whose kind is Unknown is resolved with guessKind before it is printed.
            ycrdt::TypeKind k = kind == ycrdt::TypeKind::Unknown ? doc.guessKind(name) : kind;
            if (k == ycrdt::TypeKind::Map)
                out[name] = mapJson(t, doc.getMap(name));
            else if (k == ycrdt::TypeKind::Text)
                out[name] = textJson(t, doc.getText(name));
            else if (k == ycrdt::TypeKind::Array)
                out[name] = arrayJson(t, doc.getArray(name));
        }
    });
    return out;
}

void runEdits(ycrdt::Doc &doc, const json &ops)
{
    // All edits run in one transaction, so the update main encodes afterwards carries them
    // together. Each op is an array of the form [kind, root, ...arguments].
    doc.transact([&](ycrdt::Transaction &t) {
        for (auto &op : ops) {
            std::string kind = op[0];
            std::string root = op[1];
            if (kind == "mapSet")
                doc.getMap(root).set(t, op[2].get<std::string>(), fromJson(op[3]));
            else if (kind == "mapSetConcurrent") { // [.., root, key, value, [client, clock] | null]
                std::optional<ycrdt::ItemID> known;
                // The fourth argument is either [client, clock] or null; anything that is not an
                // array leaves known empty.
                if (op[4].is_array())
                    known = ycrdt::ItemID{op[4][0].get<ycrdt::ClientID>(), op[4][1].get<uint64_t>()};
                doc.getMap(root).setConcurrent(t, op[2].get<std::string>(), fromJson(op[3]), known);
            } else if (kind == "mapRemove")
                doc.getMap(root).remove(t, op[2].get<std::string>());
            else if (kind == "mapSetMap") // [.., root, key, {k: v}]
            {
                // setMap creates a nested map under the key, and the loop then fills it within the
                // same transaction.
                ycrdt::Map m = doc.getMap(root).setMap(t, op[2].get<std::string>());
                for (auto &[k, v] : op[3].items())
                    m.set(t, k, fromJson(v));
            } else if (kind == "textInsert")
                doc.getText(root).insert(t, op[2].get<size_t>(), op[3].get<std::string>());
            else if (kind == "textDelete")
                doc.getText(root).remove(t, op[2].get<size_t>(), op[3].get<size_t>());
            else if (kind == "arrayInsert") {
                std::vector<ycrdt::Value> vals;
                for (auto &v : op[3])
                    vals.push_back(fromJson(v));
                doc.getArray(root).insert(t, op[2].get<size_t>(), std::move(vals));
            } else if (kind == "arrayDelete")
                doc.getArray(root).remove(t, op[2].get<size_t>(), op[3].get<size_t>());
            else
                throw std::runtime_error("unknown edit " + kind);
        }
    });
}

// Where a changed map sits: its root's name, or "root.key" for a map held directly by a root map.
std::string mapName(ycrdt::Doc &doc, ycrdt::Transaction &t, const ycrdt::TransactionChanges::KeyedType &type)
{
    // A non-empty rootName marks a root map. Otherwise the map is looked for among the direct
    // entries of each root map, and a map nested deeper, or not found, is reported as "?".
    if (!type.rootName.empty())
        return type.rootName;
    for (auto &[name, kind] : doc.roots()) {
        if ((kind == ycrdt::TypeKind::Unknown ? doc.guessKind(name) : kind) != ycrdt::TypeKind::Map)
            continue;
        for (auto &[key, value] : doc.getMap(name).entries(t))
            if (const auto *m = value.getIf<ycrdt::Map>(); m && *m == type.map)
                return name + "." + key;
    }
    return "?";
}

void printChanges(ycrdt::Doc &doc, int argc, char **argv, int from)
{
    json changes;
    // The observer is registered once and runs after each transaction. It opens its own
    // transaction so mapName can read map entries, and it appends keys without removing
    // duplicates.
    doc.observeTransactions([&](const ycrdt::TransactionChanges &c) {
        doc.transact([&](ycrdt::Transaction &t) {
            for (auto &type : c.types)
                for (auto &key : type.keys)
                    changes[mapName(doc, t, type)].push_back(key);
        });
    });
    for (int i = from; i < argc; ++i) {
        // Changes are reset before each file, so each printed line covers only that update; an
        // update that changes no map keys prints {}.
        changes = json::object();
        doc.applyUpdate(readFile(argv[i]));
        std::cout << changes.dump() << "\n";
    }
}

} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc < 2)
            throw std::runtime_error("usage: ycrdt_driver json|changes|sv|encode|pieces|edit ...");
        std::string cmd = argv[1];
        // A fixed client id lets a test compare our edits with the structs yjs writes for the same edits.
        const char *fixedId = std::getenv("YCRDT_DRIVER_CLIENT");
        // The environment value is parsed with stoull, so a non-numeric value throws and the
        // driver exits with status 1.
        ycrdt::Doc doc = fixedId ? ycrdt::Doc(std::stoull(fixedId)) : ycrdt::Doc();
        if (cmd == "json") {
            applyFiles(doc, argc, argv, 2);
            std::cout << docJson(doc).dump() << "\n";
        } else if (cmd == "changes") {
            printChanges(doc, argc, argv, 2);
        } else if (cmd == "sv") {
            applyFiles(doc, argc, argv, 2);
            json o = json::object();
            for (auto &[c, clock] : doc.stateVector())
                o[std::to_string(c)] = clock;
            std::cout << o.dump() << "\n";
        } else if (cmd == "encode" && argc >= 4) {
            applyFiles(doc, argc, argv, 4);
            ycrdt::Bytes sv;
            // With "-", sv stays empty and is passed to encodeStateAsUpdate unchanged.
            if (std::string(argv[3]) != "-")
                sv = readFile(argv[3]);
            writeFile(argv[2], doc.encodeStateAsUpdate(sv));
        } else if (cmd == "pieces" && argc >= 5) {
            // pieces OUT_PREFIX SV|- PIECE_BYTES UPDATES...: writes OUT_PREFIX0, OUT_PREFIX1, ... and prints their
            // count.
            applyFiles(doc, argc, argv, 5);
            // With "-", sv keeps this one-byte initial value instead of being read from a file.
            ycrdt::Bytes sv{0};
            if (std::string(argv[3]) != "-")
                sv = readFile(argv[3]);
            // argv[4] sets the size passed to diffPieces; the pieces are written as OUT_PREFIX
            // followed by an index counting from 0.
            ycrdt::DiffPieces pieces = doc.diffPieces(sv, std::stoull(argv[4]));
            size_t count = 0;
            while (auto piece = pieces.next())
                writeFile(std::string(argv[2]) + std::to_string(count++), *piece);
            std::cout << count << "\n";
        } else if (cmd == "edit" && argc >= 4) {
            applyFiles(doc, argc, argv, 4);
            json ops = json::parse(std::ifstream(argv[3]));
            // The state vector is taken before the edits, so the written update holds only what
            // the edits added.
            ycrdt::Bytes before = doc.encodeStateVector();
            runEdits(doc, ops);
            writeFile(argv[2], doc.encodeStateAsUpdate(before));
        } else {
            throw std::runtime_error("unknown command " + cmd);
        }
    } catch (const std::exception &e) {
        // Every failure, including a bad command line, prints a prefixed message to stderr and
        // exits with status 1.
        std::cerr << "ycrdt_driver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
