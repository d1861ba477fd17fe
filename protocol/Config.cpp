/*
 * Turns the stream description into JSON and back. Encoding writes the fields as they are, while
 * decoding checks the payload size, parses, reads the fields and then tests their ranges, throwing
 * a HandshakeError for a bad frame rate or crop.
 */
#include "protocol/Config.hpp"

#include "protocol/JsonWire.hpp"

namespace tandemvue {

using namespace jsonwire;

Bytes Config::encoded() const {
    nlohmann::ordered_json json;
    // ordered_json keeps insertion order, so these assignments fix the order of the keys.
    json["w"] = w;
    json["h"] = h;
    json["fps"] = fps;
    json["mode"] = rawValue(mode);
    json["cropTop"] = cropTop;
    json["scale"] = writableDouble(scale);
    json["rid"] = rid;
    return encodeJSON(json);
}

Config Config::decode(ByteView payload) {
    checkSize(payload);
    const auto json = parse(payload);
    const Config config{
        .w = readInt64(json, "w"),
        .h = readInt64(json, "h"),
        .fps = readInt64(json, "fps"),
        .mode = readEnum<StreamMode>(json, "mode", streamMode),
        .cropTop = readInt64(json, "cropTop"),
        .scale = readDouble(json, "scale"),
        .rid = readUInt32(json, "rid"),
    };
    checkDims(config.w, config.h);
    if (config.fps < 1 || config.fps > 120) {
        throw HandshakeError(HandshakeError::invalidFPS);
    }
    checkScale(config.scale);
    // Ordered so that the multiplication only ever sees values up to the largest side.
    const auto crop = config.cropTop;
    // The crop may take at most a third of the height: for h = 1080, 360 passes, but 361 gives
    // 1083 and is refused.
    if (crop < 0 || crop > config.h || 3 * crop > config.h ||
        config.h + crop > ProtocolLimits::maxPixels) {
        throw HandshakeError(HandshakeError::invalidCrop);
    }
    // Mirror mode has no crop, so even one that passed the limits above is refused.
    if (config.mode == StreamMode::mirror && crop != 0) {
        throw HandshakeError(HandshakeError::invalidCrop);
    }
    return config;
}

} // namespace tandemvue
