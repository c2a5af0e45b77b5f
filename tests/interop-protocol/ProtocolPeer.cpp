// A room peer made of our SyncProtocol and SyncDocument, driven over stdin/stdout by the interop tests so that
// yjs and y-protocols can judge what it sends and receives. One JSON request per line, one JSON reply per line;
// byte strings travel as hex. Every reply carries what the protocol sent and reported since the previous one.

#include <sync_engine/SyncProtocol.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

using nlohmann::json;
using velkari::Data;

namespace {

// Writes two lowercase hex digits per byte, high nibble first, so byte 0xA7 becomes "a7" and an
// empty input gives an empty string.
std::string toHex(const Data &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

// Reverses toHex by reading two characters at a time with stoi in base 16, so "a7ff" gives the
// bytes 0xA7 and 0xFF; an odd length throws before anything is parsed, and main turns that into an
// error reply.
Data fromHex(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        throw std::runtime_error("odd hex length");
    Data bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// JSON null becomes nullopt and a string becomes its value; any other JSON type throws from get,
// which fails the whole request.
std::optional<std::string> optionalString(const json &value)
{
    return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

// Each entry becomes an object with clientID, clock and state, where state holds stateJSON
// unchanged; an empty vector gives an empty array.
json entriesJson(const std::vector<velkari::AwarenessEntry> &entries)
{
    json list = json::array();
    for (const auto &entry : entries)
        list.push_back({{"clientID", entry.clientID}, {"clock", entry.clock}, {"state", entry.stateJSON}});
    return list;
}

// Gives the name a reply uses for a decoded kind; Kind::unknown, and any value outside the listed
// cases, falls through to "unknown".
const char *kindName(velkari::IncomingMessage::Kind kind)
{
    using Kind = velkari::IncomingMessage::Kind;
    switch (kind) {
    case Kind::syncStep1:
        return "syncStep1";
    case Kind::syncStep2:
        return "syncStep2";
    case Kind::syncUpdate:
        return "syncUpdate";
    case Kind::awareness:
        return "awareness";
    case Kind::unknown:
        break;
    }
    return "unknown";
}

} // namespace

int main()
{
    // The protocol owns the document, and every document op below goes through the reference taken
    // from it.
    velkari::SyncProtocol protocol(std::make_unique<velkari::SyncDocument>());
    json sent = json::array();
    int updated = 0;
    json awareness = json::array();
    // The three callbacks only accumulate; what they collect is flushed into the next successful
    // reply, so one request can report several sent messages, updates or awareness batches.
    protocol.onSendMessage = [&](const Data &message) { sent.push_back(toHex(message)); };
    protocol.onDocumentUpdated = [&] { ++updated; };
    protocol.onAwarenessReceived = [&](const std::vector<velkari::AwarenessEntry> &entries) {
        awareness.push_back(entriesJson(entries));
    };
    velkari::SyncDocument &document = protocol.document();

    std::string line;
    // Requests are read until end of input, and each line produces exactly one reply line,
    // including lines that fail to parse.
    while (std::getline(std::cin, line)) {
        json reply;
        try {
            const json request = json::parse(line);
            // at throws if "op" is missing, and the conversion throws if it is not a string; both
            // become an error reply.
            const std::string op = request.at("op");
            if (op == "recv") {
                protocol.handleMessage(fromHex(request.at("msg")));
            } else if (op == "step1") {
                protocol.sendSyncStep1();
            } else if (op == "sendUpdate") {
                // The "sv" field carries a hex state vector, which is decoded before it is handed
                // to sendUpdate.
                protocol.sendUpdate(fromHex(request.at("sv")));
            } else if (op == "sv") {
                reply["sv"] = toHex(document.encodeStateVector());
            } else if (op == "state") {
                reply["update"] = toHex(document.encodeStateAsUpdate());
            } else if (op == "batch") {
                std::vector<velkari::SyncDocument::Upsert> upserts;
                for (const json &u : request.at("upserts"))
                    upserts.push_back({u.at(0), optionalString(u.at(1)), optionalString(u.at(2))});
                document.applyBatch(request.at("first").get<std::string>(), request.at("second").get<std::string>(),
                                    upserts, request.at("removals").get<std::vector<std::string>>());
            } else if (op == "entries") {
                reply["entries"] = document.mapEntries(request.at("map").get<std::string>());
            } else if (op == "setText") {
                document.setText(request.at("name").get<std::string>(), request.at("text").get<std::string>());
            } else if (op == "appendText") {
                document.appendText(request.at("name").get<std::string>(), request.at("text").get<std::string>());
            } else if (op == "getText") {
                reply["text"] = document.getText(request.at("name").get<std::string>());
            } else if (op == "appendToArray") {
                document.appendToArray(request.at("name").get<std::string>(), request.at("value").get<std::string>());
            } else if (op == "arrayValues") {
                reply["values"] = document.arrayValues(request.at("name").get<std::string>());
            } else if (op == "encode") {
                const Data payload = fromHex(request.at("payload"));
                const std::string kind = request.at("kind");
                // Any kind other than "step1" or "step2", including a misspelled one, is encoded
                // as an update.
                reply["msg"] = toHex(kind == "step1"   ? velkari::YjsMessageCoding::encodeSyncStep1(payload)
                                     : kind == "step2" ? velkari::YjsMessageCoding::encodeSyncStep2(payload)
                                                       : velkari::YjsMessageCoding::encodeUpdate(payload));
            } else if (op == "encodeAwareness") {
                reply["msg"] = toHex(velkari::YjsMessageCoding::encodeAwareness(
                    request.at("clientID"), request.at("clock"), request.at("state").get<std::string>()));
            } else if (op == "decode") {
                const auto message = velkari::YjsMessageCoding::decode(fromHex(request.at("msg")));
                reply["kind"] = kindName(message.kind);
                reply["payload"] = toHex(message.payload);
                // Entries are decoded only for awareness messages; other kinds reply with just the
                // kind and payload.
                if (message.kind == velkari::IncomingMessage::Kind::awareness)
                    reply["entries"] = entriesJson(velkari::YjsMessageCoding::decodeAwareness(message.payload));
            } else {
                throw std::runtime_error("unknown op " + op);
            }
            // std::exchange hands over the accumulated values and resets them in one step, so each
            // reply covers only what happened since the last successful one. A request that throws
            // skips this, and anything its callbacks collected shows up in the next successful
            // reply.
            reply["sent"] = std::exchange(sent, json::array());
            reply["updated"] = std::exchange(updated, 0);
            reply["awareness"] = std::exchange(awareness, json::array());
        } catch (const std::exception &error) {
            // An error reply replaces any partial reply and holds only the message.
            reply = {{"error", error.what()}};
        }
        // The replace handler keeps dump from throwing on invalid UTF-8 in document text, and endl
        // flushes so the reading test sees each reply at once.
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}
