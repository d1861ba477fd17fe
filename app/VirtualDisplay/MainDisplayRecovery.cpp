/*
 * Decides at launch whether a saved main display state should be put back, and has it done. run
 * loads the state, which the defaults store reads through decode, and verdict weighs it against
 * the context. Only a positive verdict reaches the arranger's restoreMain, and the store is
 * cleared after either verdict, so a saved state is not tried again at the next launch.
 * needsRestore and pickMode work on plain values and touch no display.
 */
#include "app/VirtualDisplay/MainDisplayRecovery.hpp"

#include "app/Diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tandemvue {

namespace {

using nlohmann::json;

// 2001-01-01 00:00:00 UTC in seconds of the Unix epoch.
constexpr double referenceEpoch = 978307200;

// Shifts from the Unix epoch to the 2001 one: Unix second 978307260 becomes 60.
double referenceSeconds(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() - referenceEpoch;
}

Date fromReferenceSeconds(double seconds) {
    // The cast truncates to the clock's tick and a double has limited precision, so a decoded time
    // can differ from the encoded one by a tiny fraction of a second.
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::duration<double>(seconds + referenceEpoch)));
}

json pair(double a, double b) {
    return json::array({a, b});
}

std::optional<std::pair<double, double>> readPair(const json& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
        return std::nullopt;
    }
    return std::pair{value[0].get<double>(), value[1].get<double>()};
}

} // namespace

const char* name(RestoreOutcome outcome) {
    switch (outcome) {
    case RestoreOutcome::notNeeded:
        return "notNeeded";
    case RestoreOutcome::restored:
        return "restored";
    case RestoreOutcome::failed:
        return "failed";
    case RestoreOutcome::impossible:
        return "impossible";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::string MainDisplayState::encode() const {
    json object = {
        {"id", id},
        {"origin", pair(origin.x, origin.y)},
        {"pointSize", pair(pointSize.width, pointSize.height)},
        {"pixelSize", pair(pixelSize.width, pixelSize.height)},
        {"modeID", modeID},
        {"savedAt", referenceSeconds(savedAt)},
    };
    if (displayUUID) {
        object["displayUUID"] = *displayUUID;
    }
    return object.dump();
}

std::optional<MainDisplayState> MainDisplayState::decode(const std::string& text) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which fails
    // the object test below.
    const json object = json::parse(text, nullptr, false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    // Gives a pointer into object, or null when the key is missing or its value is not a number.
    auto number = [&](const char* key) -> const json* {
        auto it = object.find(key);
        return it != object.end() && it->is_number() ? &*it : nullptr;
    };
    const json* id = number("id");
    const json* modeID = number("modeID");
    const json* savedAt = number("savedAt");
    // The null tests come first because the later ones dereference. The parser stores whole
    // numbers from zero up as unsigned, so an id of -1 or 1.5 is refused, and 4294967296 is
    // refused rather than cut to 0.
    if (!id || !modeID || !savedAt || !object.contains("origin") || !object.contains("pointSize") ||
        !object.contains("pixelSize") || !id->is_number_unsigned() ||
        id->get<uint64_t>() > UINT32_MAX || !modeID->is_number_integer() ||
        modeID->get<int64_t>() < INT32_MIN || modeID->get<int64_t>() > INT32_MAX) {
        return std::nullopt;
    }
    // The object is const, so operator[] must not meet a missing key; the contains tests above
    // ensure that.
    auto origin = readPair(object["origin"]);
    auto pointSize = readPair(object["pointSize"]);
    auto pixelSize = readPair(object["pixelSize"]);
    if (!origin || !pointSize || !pixelSize) {
        return std::nullopt;
    }
    MainDisplayState state;
    state.id = uint32_t(id->get<uint64_t>());
    state.origin = {origin->first, origin->second};
    state.pointSize = {pointSize->first, pointSize->second};
    state.pixelSize = {pixelSize->first, pixelSize->second};
    state.modeID = int32_t(modeID->get<int64_t>());
    // The UUID may be absent, but one of another type, JSON null included, rejects the whole
    // state.
    if (auto uuid = object.find("displayUUID"); uuid != object.end()) {
        if (!uuid->is_string()) {
            return std::nullopt;
        }
        state.displayUUID = uuid->get<std::string>();
    }
    state.savedAt = fromReferenceSeconds(savedAt->get<double>());
    return state;
}

bool MainDisplayState::needsRestore(const MainDisplayState& saved,
                                    const std::optional<MainDisplayState>& current) {
    // Without a current state there is nothing to compare, and no restore is asked for.
    if (!current) {
        return false;
    }
    if (current->origin != saved.origin) {
        return true;
    }
    // Equal point sizes can hide another scale: 1440x900 points may be 2880x1800 or 1440x900
    // pixels. The mode id plays no part in the comparison.
    if (current->pointSize == saved.pointSize) {
        return current->pixelSize != saved.pixelSize;
    }
    return true;
}

std::optional<size_t> MainDisplayState::pickMode(const std::vector<ModeInfo>& modes,
                                                 const MainDisplayState& saved) {
    // Fallback for when the saved id is gone. With size matches of ids 7 and 9, a saved id 9 picks
    // the second and a saved id 12 the first. No size match gives none.
    std::optional<size_t> first;
    for (size_t i = 0; i < modes.size(); ++i) {
        if (modes[i].pointSize != saved.pointSize || modes[i].pixelSize != saved.pixelSize) {
            continue;
        }
        if (modes[i].modeID == saved.modeID) {
            return i;
        }
        if (!first) {
            first = i;
        }
    }
    return first;
}

std::optional<MainDisplayState> UserDefaultsMainDisplayStore::load() {
    auto data = defaults_->data(key_);
    if (!data) {
        return std::nullopt;
    }
    return MainDisplayState::decode(data->toStdString());
}

RecoveryVerdict MainDisplayRecovery::verdict(const MainDisplayState& saved,
                                             const RecoveryContext& context) {
    // Two missing UUIDs do not count as a match; both must be known and equal.
    if (!saved.displayUUID || !context.mainUUID || *saved.displayUUID != *context.mainUUID) {
        return RecoveryVerdict::skip("UUID d'ecran different ou inconnu");
    }
    if (saved.id != context.mainID) {
        return RecoveryVerdict::skip("l'ecran sauvegarde n'est pas l'ecran principal actuel");
    }
    const double age = std::chrono::duration<double>(context.now - saved.savedAt).count();
    // Accepts ages from zero up to, but not including, one day: 86399 seconds pass, 86400 do not.
    // A saved time later than now gives a negative age and is refused.
    if (!(age >= 0 && age < 86400)) {
        return RecoveryVerdict::skip("etat trop ancien ou date incoherente");
    }
    if (context.tandemvueDisplayOnline) {
        return RecoveryVerdict::skip("un ecran virtuel Tandemvue est en ligne");
    }
    return RecoveryVerdict::doRestore();
}

std::optional<RestoreOutcome> MainDisplayRecovery::run(MainDisplayStoring& store,
                                                       DisplayArranging& arranger,
                                                       const RecoveryContext& context) {
    // Stays empty when nothing was loaded or the verdict was to skip, which sets both apart from a
    // restore that was tried and failed.
    std::optional<RestoreOutcome> result;
    if (auto saved = store.load()) {
        const RecoveryVerdict judged = verdict(*saved, context);
        if (!judged.restore) {
            DiagLog::display().error("lancement : ancien etat de l'ecran principal abandonne ({})",
                                     judged.reason);
        } else {
            result = arranger.restoreMain(*saved);
            DiagLog::display().info(
                "lancement : ancien etat de l'ecran principal, restauration = {}", name(*result));
        }
    }
    // Also runs when load gave nothing, so stored data that decode rejected is removed too.
    store.clear();
    return result;
}

} // namespace tandemvue
