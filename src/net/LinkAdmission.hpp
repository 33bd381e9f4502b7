#pragma once
// Who may open a link to this node: caps on links overall and per remote address, and a back-off
// for addresses that keep failing authentication (TLS handshakes that fail, tags that are refused),
// so a laptop on the LAN can neither use up our descriptors nor guess the classroom PIN online.
// Links and failures are counted per full address, so a classmate sharing the teacher's IPv6 /64
// (every SLAAC host, every link-local address) cannot spend the teacher's allowance. One machine can
// hop across the addresses of its /64, so each /64 also has a much higher cap and back-off of its
// own, which never refuses an address that proved the PIN recently. A link that has proven the PIN
// makes no guesses: its refused tags (a clock step, a stale retry) do not count. This machine's own
// loopback links are held to the overall cap only: whoever sits at it can stop the program anyway,
// and local tools open many links.
// Thread-safety: every member of both classes is safe from any thread; a Ticket may outlive its
// LinkAdmission.
#include "platform/Clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tevorin::net {

class LinkAdmission {
public:
    struct Limits {
        // Far above a class (a teacher opens two links per student), far below the descriptors.
        std::size_t maxLinks = 512;
        // A teacher station, or a whole group behind one NAT address, with room to spare.
        std::size_t maxLinksPerAddress = 64;
        // All the addresses of one IPv6 /64 together: a host hopping addresses, not a classroom.
        std::size_t maxLinksPerPrefix = 256;
        // Failures an address may have before the back-off starts.
        int freeFailures = 3;
        // The same for all the addresses of one IPv6 /64.
        int freeFailuresPerPrefix = 16;
        double firstBackOffSeconds = 1;
        double maxBackOffSeconds = 30;
        // An address that fails no more for this long starts afresh; one that proved the PIN this
        // recently is not held back by its /64.
        double forgetAfterSeconds = 600;
        // Addresses remembered for their failures; the least recent goes first beyond this.
        std::size_t maxRememberedAddresses = 4096;
        // Lines about failed links, over all addresses, per minute; the rest are counted.
        int maxFailureLinesPerMinute = 20;
        // Links told to make room and not ended yet; while this many are, a full node refuses.
        std::size_t maxPendingEvictions = 64;
    };

    class State;

    // Held by an admitted link for its lifetime; gives its place back when destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<State> state, std::string key, std::string prefix);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // A failed TLS handshake or a refused tag from this link's address. True when the address
        // (or its /64) is now backing off, and its link should end. Not counted once the link is
        // proven: it holds the PIN, so a refused tag is stale, not a guess.
        bool noteAuthFailure();
        // The peer proved it holds the PIN: its address starts afresh.
        void noteAuthSuccess();
        // Whether a line about this link's failure may be written: a burst of bad links must not
        // wash the diagnostic log away. The count of lines left out is logged when the next minute
        // begins.
        bool mayLogFailure();
        // Until proven, a link may be ended to make room when the node is full: `evict` is then
        // called, once, from the thread admitting the newcomer.
        void setEvict(std::function<void()> evict);
        // The link sent something valid (a command through the gate, or a TLS handshake): it is
        // no longer ended to make room.
        void markProven();
        const std::string& addressKey() const { return key_; }

    private:
        friend class State;
        std::shared_ptr<State> state_;
        const std::string key_;
        const std::string prefix_; // empty: not part of a shared prefix
        // Under the state's mutex:
        std::function<void()> evict_;
        bool proven_ = false;
        bool evicted_ = false;
    };

    // `clock` must outlive this object and every ticket.
    explicit LinkAdmission(const platform::Clock& clock);
    LinkAdmission(const platform::Clock& clock, Limits limits);
    ~LinkAdmission();

    // A ticket, or null when the link must be closed at once: a cap is reached or the address is
    // backing off. At the overall cap the oldest link not yet proven is ended to make room, so
    // bare connects from many addresses cannot keep a teacher out.
    std::unique_ptr<Ticket> admit(const boost::asio::ip::address& remote);
    std::size_t linkCount() const;

    // The text an address is counted under: the host's own address.
    static std::string addressKey(const boost::asio::ip::address& remote);
    // The IPv6 /64 an address shares with others, or empty (IPv4, loopback).
    static std::string prefixKey(const boost::asio::ip::address& remote);

private:
    std::shared_ptr<State> state_;
};

} // namespace tevorin::net
