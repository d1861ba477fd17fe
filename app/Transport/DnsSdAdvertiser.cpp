/*
 * Publishes one DNS-SD service through an Avahi client driven by its own poll thread. When the
 * client reports that it is running, an entry group is filled and committed; the group's state
 * then reports success, failure or a name clash, and a clash leads to a new name and another
 * attempt. Outcomes reach the handlers through the main queue, guarded by a weak pointer.
 */
#include "app/Transport/DnsSdAdvertiser.hpp"

#include "platform/MainQueue.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

namespace tandemvue {

struct DnsSdAdvertiser::Impl {
    std::string type;
    uint16_t port = 0;
    std::string name;
    FailureHandler onFailure;
    EstablishedHandler onEstablished;
    // Posted results hold this weakly: gone with the advertiser, checked on the main thread.
    std::shared_ptr<Impl*> alive;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    // Avahi's thread (or the main thread inside avahi_client_new).
    void failed(const std::string& description) {
        // Reading alive on Avahi's thread needs no lock, because the destructor resets it only
        // after that thread has stopped.
        std::weak_ptr<Impl*> weak = alive;
        MainQueue::post([weak, description] {
            // The lock keeps the shared pointer's holder alive, not the Impl it points to. The
            // destructor must therefore run on the main thread as well, or the Impl could vanish
            // under the handler.
            if (auto self = weak.lock(); self && (*self)->onFailure) {
                (*self)->onFailure("annonce DNS-SD impossible (" + description + ")");
            }
        });
    }

    void established() {
        std::weak_ptr<Impl*> weak = alive;
        // The name is copied at this moment, since a later clash may change it on Avahi's thread
        // before the main queue gets here.
        MainQueue::post([weak, published = name] {
            if (auto self = weak.lock(); self && (*self)->onEstablished) {
                (*self)->onEstablished(published);
            }
        });
    }

    void publish(AvahiClient* c) {
        // The group is created once and reused each time the client returns to the running state.
        if (group == nullptr) {
            group = avahi_entry_group_new(c, &Impl::groupChanged, this);
            if (group == nullptr) {
                failed(avahi_strerror(avahi_client_errno(c)));
                return;
            }
        }
        // Filled in only while empty, so a name already changed after a clash is kept on later
        // runs.
        if (name.empty()) {
            const char* host = avahi_client_get_host_name(c);
            name = host != nullptr ? host : "Tandemvue";
        }
        // Unspecified interface and protocol mean all of them, and the null domain and host leave
        // both to the daemon. The final null ends the variadic list of TXT strings, which is empty
        // here.
        int error = avahi_entry_group_add_service(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
            type.c_str(), nullptr, nullptr, port, static_cast<const char*>(nullptr));
        // A clash with a local service shows up at once as this error; one with another host
        // arrives later through groupChanged.
        if (error == AVAHI_ERR_COLLISION) {
            rename();
            return;
        }
        // The commit is tried only if the add succeeded, so the check below reports whichever step
        // failed.
        if (error >= 0) {
            error = avahi_entry_group_commit(group);
        }
        if (error < 0) {
            failed(avahi_strerror(error));
        }
    }

    // Another service on the network already has the name: take the next free one.
    void rename() {
        // "Tandemvue" becomes "Tandemvue #2", for example. Avahi allocates the result, so it is
        // copied and then released with avahi_free.
        char* next = avahi_alternative_service_name(name.c_str());
        name = next;
        avahi_free(next);
        // Emptied first so that the old entry is not published beside the new one.
        avahi_entry_group_reset(group);
        publish(avahi_entry_group_get_client(group));
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // Avahi can call back before avahi_entry_group_new has returned, so the group is stored
        // here too, ready for rename.
        self->group = g;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->established();
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->rename();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->failed(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        default:
            break;
        }
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->publish(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host's own records are not established in these states, so the service is
            // withdrawn; the next running state adds it again.
            if (self->group != nullptr) {
                avahi_entry_group_reset(self->group);
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            self->failed(avahi_strerror(avahi_client_errno(c)));
            break;
        default:
            break;
        }
    }
};

DnsSdAdvertiser::DnsSdAdvertiser(std::string type, uint16_t port, std::string name,
                                 FailureHandler onFailure, EstablishedHandler onEstablished)
    : impl_(std::make_unique<Impl>()) {
    impl_->type = std::move(type);
    impl_->port = port;
    impl_->name = std::move(name);
    impl_->onFailure = std::move(onFailure);
    impl_->onEstablished = std::move(onEstablished);
    // Must be set before the client exists: avahi_client_new may already call clientChanged, which
    // can post results through this pointer.
    impl_->alive = std::make_shared<Impl*>(impl_.get());

    impl_->poll = avahi_threaded_poll_new();
    if (impl_->poll == nullptr) {
        impl_->failed(avahi_strerror(AVAHI_ERR_NO_MEMORY));
        // The object stays usable after an early return, because the destructor tests the poll and
        // the client separately.
        return;
    }
    int error = 0;
    impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll), AvahiClientFlags(0),
                                     &Impl::clientChanged, impl_.get(), &error);
    if (impl_->client == nullptr) {
        impl_->failed(avahi_strerror(error));
        return;
    }
    // Started last, so that the client is set up while no other thread can touch it.
    if (avahi_threaded_poll_start(impl_->poll) < 0) {
        impl_->failed(avahi_strerror(AVAHI_ERR_FAILURE));
    }
}

DnsSdAdvertiser::~DnsSdAdvertiser() {
    if (impl_->poll != nullptr) {
        // Once the thread has stopped no callback can run, and the client can be freed without
        // locking the poll.
        avahi_threaded_poll_stop(impl_->poll);
    }
    impl_->alive.reset();
    // Freeing the client withdraws the service and frees its group.
    if (impl_->client != nullptr) {
        avahi_client_free(impl_->client);
    }
    // The poll goes last because the client still uses it while being freed.
    if (impl_->poll != nullptr) {
        avahi_threaded_poll_free(impl_->poll);
    }
}

} // namespace tandemvue
