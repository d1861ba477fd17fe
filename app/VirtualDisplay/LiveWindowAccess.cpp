/*
 * Reads windows and displays from the platform and moves windows through Accessibility. For a
 * move, apply hands this object to an AXMoveApplier as its window provider. candidates lists an
 * application's windows and stores their elements, and setFrame finds an element by its index
 * there, so candidates has to succeed for a pid before setFrame can. The set of given-up pids
 * carries over from one apply to the next until transitionEnded empties it.
 */
#include "app/VirtualDisplay/LiveWindowAccess.hpp"

#include "app/VirtualDisplay/AXMoveApplier.hpp"
#include "app/VirtualDisplay/VendorNumber.hpp"
#include "platform/Platform.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

namespace tandemvue {

namespace {

using platform::WindowDescription;
namespace Option = platform::WindowListOption;

// Alpha read as a real; a list entry without one is opaque.
double alphaOf(const WindowDescription& d) {
    return d.alpha.value_or(1);
}

// Tested before a pid is narrowed to 32 bits: 4294967297 would otherwise wrap around to pid 1.
bool fitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bool fitsUInt32(int64_t v) {
    return v >= 0 && v <= std::numeric_limits<uint32_t>::max();
}

bool finite(const Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

} // namespace

LiveWindowAccess::Services LiveWindowAccess::Services::live() {
    auto p = platform::Platform::shared();
    return {p->permissions, p->displays, p->windows, p->events};
}

LiveWindowAccess::LiveWindowAccess(Services services) : services_(std::move(services)) {}

bool LiveWindowAccess::isTrusted() {
    return services_.permissions->isAccessibilityTrusted();
}

int32_t LiveWindowAccess::ownPID() {
    return int32_t(getpid());
}

WindowAccess::Displays LiveWindowAccess::displays() {
    Displays result;
    auto ids = services_.displays->activeDisplays();
    // With no display list both the rectangles and the virtual ids stay empty.
    if (!ids) {
        return result;
    }
    for (auto id : *ids) {
        result.rects.push_back({id, services_.displays->bounds(id)});
        // The vendor number marks a virtual display; it is listed in rects like the others and in
        // virtualIDs besides.
        if (services_.displays->vendorNumber(id) == tandemvueVendorNumber) {
            result.virtualIDs.insert(id);
        }
    }
    return result;
}

std::vector<GuardedWindow> LiveWindowAccess::onScreenWindows() {
    std::vector<GuardedWindow> windows;
    auto list =
        services_.windows->windowList(Option::onScreenOnly | Option::excludeDesktopElements);
    if (!list) {
        return windows;
    }
    for (const auto& d : *list) {
        // An entry needs layer 0, some opacity, bounds, and a pid and number that fit their types.
        // Writing the alpha test as a negated comparison drops a NaN alpha too. This process's own
        // windows are kept here, unlike in census.
        if (d.layer != 0 || !(alphaOf(d) > 0) || !d.ownerPID || !fitsInt32(*d.ownerPID) ||
            !d.number || !fitsUInt32(*d.number) || !d.bounds) {
            continue;
        }
        windows.push_back(
            {int32_t(*d.ownerPID), uint32_t(*d.number), d.name.value_or(""), *d.bounds});
    }
    return windows;
}

WindowCensus LiveWindowAccess::census() {
    // Off-screen windows are included in this list.
    auto list = services_.windows->windowList(Option::excludeDesktopElements);
    if (!list) {
        return {};
    }
    const int32_t own = ownPID();
    std::vector<WindowCensus::Entry> entries;
    for (const auto& d : *list) {
        // An entry without an owner pid is kept, since only a known pid can be recognized as this
        // process's own.
        if (d.layer != 0 || (d.ownerPID && *d.ownerPID == own) || !(alphaOf(d) > 0) || !d.bounds) {
            continue;
        }
        // A missing on-screen flag counts as off screen.
        entries.push_back({*d.bounds, d.isOnScreen.value_or(false)});
    }
    std::vector<Rect> rects;
    for (const auto& r : displays().rects) {
        rects.push_back(r.bounds);
    }
    return WindowCensus::classify(entries, rects);
}

bool LiveWindowAccess::isUserDragging() {
    return services_.events->isLeftButtonDown();
}

int LiveWindowAccess::apply(const std::vector<WindowMove>& moves) {
    // The applier starts with the pids already given up on, and its set is taken back afterwards,
    // so a later apply in the same transition starts from them too.
    AXMoveApplier applier{*this, abandonedPIDs_};
    const int count = applier.apply(moves);
    abandonedPIDs_ = std::move(applier.abandoned);
    return count;
}

void LiveWindowAccess::transitionEnded() {
    abandonedPIDs_.clear();
}

std::optional<std::vector<AXWindowCandidate>> LiveWindowAccess::candidates(int32_t pid) {
    auto refs = services_.windows->accessibilityWindows(pid, messagingTimeout);
    // On failure the elements stored earlier for this pid stay in place.
    if (!refs) {
        return std::nullopt;
    }
    std::vector<AXWindowCandidate> result;
    for (size_t i = 0; i < refs->size(); ++i) {
        const auto& ref = (*refs)[i];
        auto position = services_.windows->windowPosition(ref);
        auto size = services_.windows->windowSize(ref);
        if (!position || !size) {
            continue;
        }
        // The index is the place in refs, not in result. If the second of three windows has no
        // readable position or size, the candidates carry 0 and 2, and setFrame still reaches the
        // right elements.
        result.push_back(
            {int(i), Rect{*position, *size}, services_.windows->windowTitle(ref).value_or("")});
    }
    // Moved only after the loop, which still reads refs. The whole list is replaced, so indices
    // from an earlier call for this pid no longer apply.
    elements_[pid] = std::move(*refs);
    return result;
}

bool LiveWindowAccess::setFrame(int32_t pid, int index, const Rect& frame) {
    auto it = elements_.find(pid);
    if (it == elements_.end() || index < 0 || size_t(index) >= it->second.size()) {
        return false;
    }
    // A frame that is not a finite point and size cannot be handed to the application.
    if (!finite(frame)) {
        return false;
    }
    const auto& ref = it->second[size_t(index)];
    const bool positioned = services_.windows->setWindowPosition(ref, frame.origin);
    const bool sized = services_.windows->setWindowSize(ref, frame.size);
    // Again, as a resize may have pushed the window.
    services_.windows->setWindowPosition(ref, frame.origin);
    // One accepted change is enough: a window that moves but refuses the new size still counts as
    // set. The result of the repeated move is not counted.
    return positioned || sized;
}

} // namespace tandemvue
