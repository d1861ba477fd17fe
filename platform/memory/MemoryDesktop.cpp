/*
 * Keeps the displays of an in-process desktop and hands it out as the services of a Platform
 * bundle. Plugging, unplugging and transaction steps edit a candidate table inside changeDisplays,
 * while create() puts its record straight into displays_. followLayoutLocked sets such a candidate
 * against the table still in force and carries the windows along. Methods that read or change
 * displays hold mutex_, which helpers ending in Locked expect to be held already; callbacks and
 * notifications go through events_ instead. The object has to be owned by a shared_ptr, because
 * bundles, transactions and virtual display handles share its ownership.
 */
#include "platform/memory/MemoryDesktop.hpp"

#include <QString>
#include <QUuid>

#include <algorithm>

namespace tandemvue::platform {

namespace {

// A version 5 UUID is computed from the namespace and the key, so the same key gives the same text
// in every run. Changing the namespace or a key format changes every display UUID built from it.
std::string uuidFor(const QString& key) {
    static const QUuid space("{6e3b1f2a-58c4-4d0e-9a51-7f1c2b9d4e60}");
    return QUuid::createUuidV5(space, key).toString(QUuid::WithoutBraces).toUpper().toStdString();
}

} // namespace

// --- Construction ------------------------------------------------------------------------------

MemoryDesktop::MemoryDesktop(Options options) : options_(options) {}

MemoryDesktop::~MemoryDesktop() = default;

std::shared_ptr<MemoryDesktop> MemoryDesktop::make(Options options) {
    // The constructor is private, so std::make_shared cannot reach it. The shared_ptr made here is
    // also what makes shared_from_this() work later.
    return std::shared_ptr<MemoryDesktop>(new MemoryDesktop(options));
}

std::shared_ptr<MemoryDesktop> MemoryDesktop::makeWithBuiltinDisplay(Options options) {
    auto desktop = make(options);
    DisplaySpec builtin;
    builtin.vendor = 0x4d45;
    builtin.product = 0xa050;
    builtin.serial = 0xfd626d62;
    // The pixel sizes are twice the point sizes, for example 1512 x 982 points on 3024 x 1964
    // pixels. The ids of 0 become 1 to 4 in plugDisplay, and currentMode stays 0, so the first
    // entry is the mode in use.
    builtin.modes = {{0, 1512, 982, 3024, 1964, 60},
                     {0, 1352, 878, 2704, 1756, 60},
                     {0, 1800, 1169, 3600, 2338, 60},
                     {0, 1147, 745, 2294, 1490, 60}};
    desktop->plugDisplay(builtin);
    return desktop;
}

std::shared_ptr<Platform> MemoryDesktop::platform() {
    // Every service pointer below shares ownership with this one, so the desktop lives at least as
    // long as the bundle.
    auto self = shared_from_this();
    auto p = std::make_shared<Platform>();
    p->backend = "memory";
    p->displays = self;
    p->virtualDisplays = self;
    p->windows = self;
    p->capture = self;
    p->events = self;
    p->permissions = self;
    p->workspace = self;
    return p;
}

// --- Display changes ---------------------------------------------------------------------------

bool MemoryDesktop::followLayoutLocked(const Displays& next, DisplayID main, bool /*changed*/) {
    // Windows stay on their display and move with it; those of a display that is no longer
    // drawn to land on the main display at the same place relative to it.
    const DisplayState* newMain = main == nullDisplay ? nullptr : &next.at(main);
    for (auto& w : windows_) {
        // The home is looked up in displays_, the old layout, because w.bounds still refers to it.
        // A window without a home has no offset to keep and stays where it is.
        const DisplayState* home = homeOf(displays_, w.bounds);
        if (!home) {
            continue;
        }
        // The offset from the display's corner is what survives the move: a window at (100, 50) on
        // a display that goes from (0, 0) to (1512, 0) ends at (1612, 50).
        Point offset{w.bounds.origin.x - home->origin.x, w.bounds.origin.y - home->origin.y};
        auto there = next.find(home->id);
        if (there != next.end() && there->second.active()) {
            // The old bounds are kept because the test for displays now gone compares old
            // positions with old positions, after w.bounds has already moved.
            Rect before = w.bounds;
            w.bounds.origin = {there->second.origin.x + offset.x,
                               there->second.origin.y + offset.y};
            // A display that shrank, or a window that reached onto a display now gone, is
            // pushed inside its display.
            Size was = home->bounds().size;
            Size is = there->second.bounds().size;
            bool reachedGone = std::any_of(displays_.begin(), displays_.end(), [&](const auto& e) {
                auto after = next.find(e.first);
                return e.second.active() && (after == next.end() || !after->second.active()) &&
                       intersects(e.second.bounds(), before);
            });
            if (is.width < was.width || is.height < was.height || reachedGone) {
                fitInside(w, there->second);
            }
        } else if (newMain) {
            Rect area = newMain->bounds();
            double bar = newMain->menuBarHeight.value_or(options_.menuBarHeight);
            // The inner max keeps the upper limit from falling below the lower one, which
            // std::clamp does not allow. On a main display at 0 that is 1512 wide, an 800 wide
            // window with offset 1000 lands at 712; a window wider than the display lands at its
            // left edge. The vertical limits do the same, starting below the menu bar.
            double x = std::clamp(area.minX() + offset.x, area.minX(),
                                  std::max(area.minX(), area.maxX() - w.bounds.width()));
            double y = std::clamp(area.minY() + offset.y, area.minY() + bar,
                                  std::max(area.minY() + bar, area.maxY() - w.bounds.height()));
            w.bounds.origin = {x, y};
        }
    }
    return true;
}

bool MemoryDesktop::checkStep(const ConfigurationStep& step) {
    std::lock_guard lock(mutex_);
    return stepAllowedLocked(step);
}

bool MemoryDesktop::applySteps(const std::vector<ConfigurationStep>& steps) {
    std::lock_guard lock(mutex_);
    // The forced failure comes before changeDisplays, so none of the steps is tried.
    if (failComplete_) {
        return false;
    }
    return changeDisplays([&](Displays& next) {
        // Steps run in order on the same candidate, so a later one sees the effect of those before
        // it. The first refusal ends the run and makes the callback return false.
        return std::all_of(steps.begin(), steps.end(),
                           [&](const ConfigurationStep& step) { return applyStep(next, step); });
    });
}

std::unique_ptr<DisplayConfiguration> MemoryDesktop::beginConfiguration() {
    std::lock_guard lock(mutex_);
    if (failBegin_) {
        return nullptr;
    }
    // The aliasing constructor shares ownership with the desktop but points at its private
    // LayoutOwner base, so an open transaction keeps the desktop alive.
    return std::make_unique<LayoutTransaction>(
        std::shared_ptr<LayoutOwner>(shared_from_this(), static_cast<LayoutOwner*>(this)));
}

void MemoryDesktop::failBeginConfiguration(bool fail) {
    std::lock_guard lock(mutex_);
    failBegin_ = fail;
}

void MemoryDesktop::failCompleteConfiguration(bool fail) {
    std::lock_guard lock(mutex_);
    failComplete_ = fail;
}

DisplayID MemoryDesktop::plugDisplay(DisplaySpec spec) {
    std::lock_guard lock(mutex_);
    DisplayState d;
    d.id = spec.id != nullDisplay ? spec.id : nextDisplayID_;
    // Keeps the counter above ids chosen by the caller: with the counter at 1, plugging id 7 moves
    // it to 8, and create() draws from the same counter.
    nextDisplayID_ = std::max(nextDisplayID_, d.id + 1);
    d.vendor = spec.vendor;
    d.product = spec.product;
    d.serial = spec.serial;
    d.uuid = uuidFor(
        QString("display:%1:%2:%3:%4").arg(d.vendor).arg(d.product).arg(d.serial).arg(d.id));
    d.modes = std::move(spec.modes);
    for (size_t i = 0; i < d.modes.size(); ++i) {
        // Only ids of 0 are filled in, with the position counted from 1; an id the caller gave is
        // kept.
        if (d.modes[i].ioModeID == 0) {
            d.modes[i].ioModeID = int32_t(i + 1);
        }
    }
    if (d.modes.empty()) {
        d.modes.push_back({1, 1920, 1080, 1920, 1080, 60});
    }
    // An index past the end selects the last mode. This has to follow the fallback above, since
    // size() - 1 would wrap around on an empty list.
    d.currentMode = std::min(spec.currentMode, d.modes.size() - 1);
    d.background = spec.background;
    d.menuBarHeight = spec.menuBarHeight;
    d.online = true;
    changeDisplays([&](Displays& next) {
        // The free spot is worked out inside the change because it depends on the displays already
        // in the candidate table. An entry with the same id is replaced.
        d.origin = spec.origin.value_or(freeSpot(next, main_, d.id));
        next[d.id] = d;
        return true;
    });
    return d.id;
}

void MemoryDesktop::unplugDisplay(DisplayID id) {
    std::lock_guard lock(mutex_);
    // For an unknown id nothing is erased and the callback returns false.
    changeDisplays([&](Displays& next) { return next.erase(id) > 0; });
}

void MemoryDesktop::switchOffElsewhere(DisplayID id) {
    std::lock_guard lock(mutex_);
    const auto* d = find(id);
    // Only a virtual display that is online can be switched off this way; for any other id the
    // call does nothing.
    if (!d || !d->online || !d->isVirtual) {
        return;
    }
    // Copied before the change, so that the callback does not read the name through d while the
    // layout is being edited.
    const std::string name = d->name;
    changeDisplays([&](Displays& next) {
        switchedOffElsewhereLocked(next, id, name);
        return true;
    });
}

std::optional<MemoryDesktop::DisplayState> MemoryDesktop::display(DisplayID id) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(id);
    // Returns a copy, which the caller can go on reading after the lock is released.
    return d ? std::optional(*d) : std::nullopt;
}

std::unique_ptr<VirtualDisplayHandle> MemoryDesktop::create(const VirtualDisplayDescriptor& desc) {
    std::lock_guard lock(mutex_);
    // A size limit of zero in either direction is refused with a null handle, before an id is used
    // up.
    if (desc.maxPixelsWide == 0 || desc.maxPixelsHigh == 0) {
        return nullptr;
    }
    DisplayState d;
    d.id = nextDisplayID_++;
    d.vendor = desc.vendorID;
    d.product = desc.productID;
    d.serial = desc.serialNum;
    d.name = desc.name;
    // Unlike the key in plugDisplay, this one leaves out the display id, so a virtual display made
    // again with the same vendor, product and serial gets the same UUID under a new id.
    d.uuid = uuidFor(QString("virtual:%1:%2:%3").arg(d.vendor).arg(d.product).arg(d.serial));
    d.isVirtual = true;
    d.background = 0xff101418;
    d.maxPixelsWide = int(desc.maxPixelsWide);
    d.maxPixelsHigh = int(desc.maxPixelsHigh);
    // The record is stored without changeDisplays and without setting online; applyVirtualSettings
    // is the call that passes on the online delay.
    displays_[d.id] = d;
    return std::make_unique<OwnedVirtualDisplay>(
        std::shared_ptr<LayoutOwner>(shared_from_this(), static_cast<LayoutOwner*>(this)), d.id);
}

bool MemoryDesktop::applyVirtualSettings(DisplayID id, const VirtualDisplaySettings& settings) {
    std::lock_guard lock(mutex_);
    return applyVirtualSettingsLocked(id, settings, settings.hiDPI ? 2 : 1,
                                      options_.virtualDisplayOnlineDelay);
}

void MemoryDesktop::releaseVirtual(DisplayID id) {
    std::lock_guard lock(mutex_);
    releaseVirtualLocked(id);
}

void MemoryDesktop::laterLocked(double seconds, std::function<void()> task) {
    // The lock is taken when the task runs, not while it waits, so tasks run with mutex_ held and
    // can use the Locked helpers directly.
    events_.postAfter(seconds, [this, task = std::move(task)] {
        std::lock_guard later(mutex_);
        task();
    });
}

// --- Callbacks and notifications -----------------------------------------------------------------

CallbackToken MemoryDesktop::addReconfigurationCallback(ReconfigurationCallback callback) {
    return events_.addReconfigurationCallback(std::move(callback));
}

void MemoryDesktop::removeReconfigurationCallback(CallbackToken token) {
    events_.removeReconfigurationCallback(token);
}

ObserverToken MemoryDesktop::addObserver(SystemNotification name, std::function<void()> observer) {
    return events_.addObserver(name, std::move(observer));
}

void MemoryDesktop::removeObserver(ObserverToken token) {
    events_.removeObserver(token);
}

void MemoryDesktop::endEvents() {
    events_.close();
}

void MemoryDesktop::flushEvents() {
    // Called without mutex_: tasks queued by laterLocked need that lock to finish, so waiting for
    // them while holding it would never end.
    events_.flush();
}

void MemoryDesktop::postNotification(SystemNotification name) {
    events_.queueNotification(name);
}

// --- Screens -----------------------------------------------------------------------------------

Screen MemoryDesktop::screenOf(const DisplayState& d, double primaryHeight) const {
    Rect b = d.bounds();
    // Turns y-down coordinates into y-up ones measured from the bottom of the main display. With a
    // main height of 982, a display at y 0 that is 1080 high gets y = 982 - 1080 = -98.
    Rect frame{b.minX(), primaryHeight - b.maxY(), b.width(), b.height()};
    // Limited to the display's height so that the usable height cannot go negative. As y points
    // up, lowering the height alone takes the bar off the top: 982 with a bar of 24 leaves 958.
    double bar = std::min(d.menuBarHeight.value_or(options_.menuBarHeight), b.height());
    return {int64_t(d.id),
            frame,
            {frame.origin.x, frame.origin.y, frame.width(), frame.height() - bar}};
}

std::vector<Screen> MemoryDesktop::screens() {
    std::lock_guard lock(mutex_);
    std::vector<Screen> result;
    const auto* main = find(mainLocked());
    double primaryHeight = main ? main->bounds().height() : 0;
    for (const auto* d : listLocked(true)) {
        result.push_back(screenOf(*d, primaryHeight));
    }
    return result;
}

std::optional<Screen> MemoryDesktop::mainScreen() {
    auto all = screens();
    // Takes the first screen as the main one, so it depends on the order listLocked gives. The
    // lock is taken inside screens().
    return all.empty() ? std::nullopt : std::optional(all.front());
}

} // namespace tandemvue::platform
