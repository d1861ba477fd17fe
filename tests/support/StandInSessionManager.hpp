#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandemvue::test {

// A session manager of the test's own, speaking XSMP over ICE on a local socket only: the
// programs started with SESSION_MANAGER = address() register with it, and die() tells them to
// end, as a desktop's session manager does at logout. The ICE work runs on its own thread.
class StandInSessionManager {
public:
    StandInSessionManager();
    ~StandInSessionManager();
    StandInSessionManager(const StandInSessionManager&) = delete;
    StandInSessionManager& operator=(const StandInSessionManager&) = delete;

    bool ready() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    // Waits until `count` clients registered; the limit only keeps a broken run from hanging.
    bool waitForClients(int count, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Sends Die to every registered client, sent once it returns.
    void die();

    // For the ICE callbacks, on the manager's thread.
    struct Client;
    void adopt(Client* client) { clients_.push_back(client); }

private:
    void run();
    void wake() const;

    std::string address_;
    int listenCount_ = 0;
    void* listeners_ = nullptr; // IceListenObj*
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    int diesAsked_ = 0;
    int diesSent_ = 0;
    int registered_ = 0;
    // The manager's thread's own.
    std::vector<Client*> clients_;
    std::vector<void*> connections_; // IceConn
    std::thread thread_;
};

} // namespace tandemvue::test
