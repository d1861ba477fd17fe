/*
 * Converts a resize request to and from its JSON payload. Decoding checks the payload size before
 * parsing and the values after reading them.
 */
#include "protocol/ResizeRequest.hpp"

#include "protocol/JsonWire.hpp"

namespace tandemvue {

using namespace jsonwire;

// No range check happens here; an out-of-range size is only caught by decode.
Bytes ResizeRequest::encoded() const {
    nlohmann::ordered_json json;
    json["w"] = w;
    json["h"] = h;
    json["scale"] = writableDouble(scale);
    json["rid"] = rid;
    return encodeJSON(json);
}

ResizeRequest ResizeRequest::decode(ByteView payload) {
    checkSize(payload);
    const auto json = parse(payload);
    const ResizeRequest request{
        .w = readInt64(json, "w"),
        .h = readInt64(json, "h"),
        .scale = readDouble(json, "scale"),
        .rid = readUInt32(json, "rid"),
    };
    checkDims(request.w, request.h);
    checkScale(request.scale);
    return request;
}

} // namespace tandemvue
