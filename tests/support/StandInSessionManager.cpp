/*
 * Runs an XSMP session manager inside the test process, with one thread that polls a wake
 * descriptor, the ICE listeners and the accepted connections. The constructor sets up libSM and
 * the listeners, then starts that thread; libSM calls back on it while ICE messages are processed,
 * and these callbacks create the Client records and mark them registered. Test threads never touch
 * those records: they change counters under mutex_, write to the wake descriptor and wait on
 * changed_ until the thread has caught up. The destructor joins the thread before it frees what
 * the thread used.
 */
#include "StandInSessionManager.hpp"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

// libICE's switch for one transport, which session managers use to stay off the network.
extern "C" int _IceTransNoListen(const char* protocol);

namespace tandemvue::test {

// One XSMP client, handed to the callbacks as their manager data. It owns the SmsConn; the IceConn
// also stands in connections_ and is closed through that list.
struct StandInSessionManager::Client {
    StandInSessionManager* manager = nullptr;
    IceConn ice = nullptr;
    SmsConn sms = nullptr;
    // Written by the callbacks on the manager's thread; other threads see only the count that
    // run() copies to registered_.
    bool registered = false;
};

namespace {

// Accepts every host name, so clients need no authentication cookie. It serves both the XSMP check
// and the ICE check on each listener.
Bool anyLocalHost(char* /*hostname*/) {
    return True;
}

using Client = StandInSessionManager::Client;

Client* clientOf(SmPointer data) {
    return static_cast<Client*>(data);
}

Status onNewClient(SmsConn sms, SmPointer managerData, unsigned long* mask, SmsCallbacks* callbacks,
                   char** /*failure*/);

} // namespace

StandInSessionManager::StandInSessionManager() {
    // The process-wide defaults end the process when a client goes away.
    IceSetIOErrorHandler([](IceConn) {});
    IceSetErrorHandler([](IceConn, Bool, int, unsigned long, int, int, IcePointer) {});
    SmsSetErrorHandler([](SmsConn, Bool, int, unsigned long, int, int, SmPointer) {});
    char error[256] = {};
    // `this` comes back as managerData in onNewClient. On this and the later early returns
    // address_ stays empty, so ready() is false and no thread runs.
    if (!SmsInitialize("tandemvue-tests", "1", onNewClient, this, anyLocalHost, sizeof error,
                       error)) {
        return;
    }
    // Has to come before IceListenForConnections, which opens a listener for each transport still
    // enabled.
    _IceTransNoListen("tcp");
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&listenCount_, &listeners, sizeof error, error)) {
        return;
    }
    listeners_ = listeners;
    for (int i = 0; i < listenCount_; ++i) {
        IceSetHostBasedAuthProc(listeners[i], anyLocalHost);
    }
    // Non-blocking because run() reads it after each successful poll, also when nobody wrote to
    // it; a blocking read would stall the thread there.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    char* ids = IceComposeNetworkIdList(listenCount_, listeners);
    if (wake_ < 0 || ids == nullptr) {
        std::free(ids);
        return;
    }
    address_ = ids;
    std::free(ids);
    // Started last, since run() reads listeners_, listenCount_ and wake_ without a lock.
    thread_ = std::thread([this] { run(); });
}

StandInSessionManager::~StandInSessionManager() {
    // Not joinable when the constructor gave up early. Once the thread is joined, the lists below
    // can be used without the mutex.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake();
        thread_.join();
    }
    // Clients go before connections, because an SmsConn is built on its IceConn.
    for (Client* client : clients_) {
        SmsCleanUp(client->sms);
        delete client;
    }
    for (void* connection : connections_) {
        // Without this, closing would first negotiate with the peer instead of ending the
        // connection at once.
        IceSetShutdownNegotiation(static_cast<IceConn>(connection), False);
        IceCloseConnection(static_cast<IceConn>(connection));
    }
    if (listeners_) {
        IceFreeListenObjs(listenCount_, static_cast<IceListenObj*>(listeners_));
    }
    if (wake_ >= 0) {
        close(wake_);
    }
}

void StandInSessionManager::wake() const {
    // An eventfd takes exactly eight bytes and adds them to its counter, so several wakes before a
    // read end in a single one.
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void StandInSessionManager::run() {
    auto* listeners = static_cast<IceListenObj*>(listeners_);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
            // Catches up on each request: after two die() calls with diesSent_ still 0, diesAsked_
            // is 2 and registered clients get Die twice.
            for (; diesSent_ < diesAsked_; ++diesSent_) {
                for (Client* client : clients_) {
                    if (client->registered) {
                        SmsDie(client->sms);
                        IceFlush(client->ice);
                    }
                }
            }
            // Recounted each turn, so a client that registered or left during the last turn shows
            // here, and waiters are woken to look again.
            registered_ = int(std::count_if(clients_.begin(), clients_.end(),
                                            [](const Client* c) { return c->registered; }));
            changed_.notify_all();
        }
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        for (int i = 0; i < listenCount_; ++i) {
            fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        }
        for (void* connection : connections_) {
            fds.push_back({IceConnectionNumber(static_cast<IceConn>(connection)), POLLIN, 0});
        }
        // The timeout bounds a turn at 200 ms even without a wake. After a failed poll, such as
        // one interrupted by a signal, revents means nothing, so the turn starts over.
        if (poll(fds.data(), fds.size(), 200) < 0) {
            continue;
        }
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
        for (int i = 0; i < listenCount_; ++i) {
            if (fds[size_t(1 + i)].revents & POLLIN) {
                IceAcceptStatus status;
                // The connection has no Client yet: the handshake goes on in IceProcessMessages,
                // which leads to onNewClient once the peer sets up XSMP.
                if (IceConn ice = IceAcceptConnection(listeners[i], &status)) {
                    connections_.push_back(ice);
                }
            }
        }
        // Collected first, because erasing inside the loop would shift the elements it indexes.
        std::vector<void*> gone;
        for (size_t i = 0; i < connections_.size(); ++i) {
            const pollfd& fd = fds[size_t(1 + listenCount_) + i];
            if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            auto* ice = static_cast<IceConn>(connections_[i]);
            if (IceProcessMessages(ice, nullptr, nullptr) != IceProcessMessagesSuccess) {
                gone.push_back(ice);
            }
        }
        for (void* connection : gone) {
            auto* ice = static_cast<IceConn>(connection);
            connections_.erase(std::find(connections_.begin(), connections_.end(), connection));
            std::lock_guard lock(mutex_);
            for (auto at = clients_.begin(); at != clients_.end();) {
                if ((*at)->ice == ice) {
                    SmsCleanUp((*at)->sms);
                    delete *at;
                    at = clients_.erase(at);
                } else {
                    ++at;
                }
            }
            IceSetShutdownNegotiation(ice, False);
            IceCloseConnection(ice);
        }
    }
}

bool StandInSessionManager::waitForClients(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts clients registered now, not all that ever were; more than `count` also passes. False
    // when the limit runs out first.
    return changed_.wait_for(lock, limit, [&] { return registered_ >= count; });
}

void StandInSessionManager::die() {
    std::unique_lock lock(mutex_);
    // This call's own number: with three requests already made it is 4, and the wait ends once
    // diesSent_ reaches 4. After 20 seconds it returns regardless, with no sign of it to the
    // caller.
    const int asked = ++diesAsked_;
    wake();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return diesSent_ >= asked; });
}

namespace {

// Called by libSM on the manager's thread for each new XSMP connection; a nonzero result accepts
// the client.
Status onNewClient(SmsConn sms, SmPointer managerData, unsigned long* mask, SmsCallbacks* callbacks,
                   char** /*failure*/) {
    auto* manager = static_cast<StandInSessionManager*>(managerData);
    auto* client = new Client;
    client->manager = manager;
    client->sms = sms;
    client->ice = SmsGetIceConnection(sms);
    *mask = 0;
    // The ID from an earlier session is ours to free and is otherwise ignored: each client gets a
    // newly generated one.
    callbacks->register_client.callback = [](SmsConn conn, SmPointer data, char* previous) {
        std::free(previous);
        clientOf(data)->registered = true;
        char* id = SmsGenerateClientID(conn);
        const Status replied = SmsRegisterClientReply(conn, id);
        std::free(id);
        return replied;
    };
    // Requests to interact or save are taken without an answer; no session state is kept here.
    callbacks->interact_request.callback = [](SmsConn, SmPointer, int) {};
    callbacks->interact_done.callback = [](SmsConn, SmPointer, Bool) {};
    callbacks->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {
    };
    callbacks->save_yourself_phase2_request.callback = [](SmsConn, SmPointer) {};
    callbacks->save_yourself_done.callback = [](SmsConn, SmPointer, Bool) {};
    callbacks->close_connection.callback = [](SmsConn, SmPointer data, int count, char** reasons) {
        SmFreeReasons(count, reasons);
        // Only stops the client from being counted. Its record stays until run() finds the
        // connection ended.
        clientOf(data)->registered = false;
    };
    // The callback owns the properties and the array holding them, so both are freed, and nothing
    // is stored.
    callbacks->set_properties.callback = [](SmsConn, SmPointer, int count, SmProp** properties) {
        for (int i = 0; i < count; ++i) {
            SmFreeProperty(properties[i]);
        }
        std::free(properties);
    };
    callbacks->delete_properties.callback = [](SmsConn, SmPointer, int count, char** names) {
        for (int i = 0; i < count; ++i) {
            std::free(names[i]);
        }
        std::free(names);
    };
    callbacks->get_properties.callback = [](SmsConn conn, SmPointer) {
        // An empty list, as no properties are kept; the client still waits for a reply.
        SmsReturnProperties(conn, 0, nullptr);
    };
    // libSM keeps a separate data pointer for each callback, and clientOf() relies on it being
    // this client.
    for (auto* data :
         {&callbacks->register_client.manager_data, &callbacks->interact_request.manager_data,
          &callbacks->interact_done.manager_data, &callbacks->save_yourself_request.manager_data,
          &callbacks->save_yourself_phase2_request.manager_data,
          &callbacks->save_yourself_done.manager_data, &callbacks->close_connection.manager_data,
          &callbacks->set_properties.manager_data, &callbacks->delete_properties.manager_data,
          &callbacks->get_properties.manager_data}) {
        *data = client;
    }
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
            SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    // Needs no lock: clients_ is changed on this thread only while it runs.
    manager->adopt(client);
    return 1;
}

} // namespace

} // namespace tandemvue::test
