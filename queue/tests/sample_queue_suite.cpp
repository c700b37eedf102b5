/*
 * A parameterised googletest suite checks that every SampleQueue backend named by the test
 * parameter keeps the same contract. Each test opens one or more handles onto a fresh queue and
 * drives enqueue, claim, heartbeat, complete, fail, release, retry and forget through them, then
 * checks outcomes, counts and fencing. SetUp makes the queue through the parameter's fresh
 * callback, Open attaches handles with an owner, lease length and failure limit, and TearDown
 * discards the queue. Tests that depend on a lease running out use one-second leases and poll for
 * up to kStateWait instead of sleeping a fixed time.
 */
#include "sample_queue_suite.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "sandock/queue/queue_commands.h"

namespace sandock::queue::test {

namespace {

using Clock = std::chrono::steady_clock;

// Generous for a loaded machine; every wait below ends as soon as its state is reached.
constexpr auto kStateWait = std::chrono::seconds(60);

// Claims once and expects a lease. A failed expectation only marks the test failed and does not
// stop it, so the helper still returns something.
Lease MustClaim(SampleQueue& q, const std::vector<std::string>& types) {
    ClaimResult r;
    std::string error;
    EXPECT_EQ(q.Claim(types, &r, &error), QueueStatus::Ok) << error;
    EXPECT_TRUE(r.lease.has_value());
    // A default Lease stands in when no lease came back, so callers need no branch and their later
    // comparisons fail instead of crashing.
    return r.lease.value_or(Lease{});
}

// Claims until a lease comes (another owner's lease has to run out first), within kStateWait.
ClaimResult ClaimWhenFree(SampleQueue& q, const std::vector<std::string>& types) {
    // The deadline is on the local steady clock, while lease expiry is decided by the queue, so
    // each round simply asks again.
    auto until = Clock::now() + kStateWait;
    ClaimResult r;
    std::string error;
    while (Clock::now() < until) {
        // Reset every round, so a lease or given-up list left over from an earlier attempt is
        // never mistaken for a new one.
        r = ClaimResult{};
        EXPECT_EQ(q.Claim(types, &r, &error), QueueStatus::Ok) << error;
        // A claim can give a row up without handing out a lease, as
        // RowThatKeepsLosingItsLeaseIsGivenUp expects, so a non-empty givenUp also ends the wait.
        if (r.lease || !r.givenUp.empty()) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no lease ran out within the wait";
    return r;
}

// An empty type list counts every typed row; CountsFilterByType shows that untyped rows stay out
// of the counts.
QueueCounts CountsOf(SampleQueue& q, const std::vector<std::string>& types = {}) {
    QueueCounts c;
    std::string error;
    EXPECT_TRUE(q.Counts(types, &c, &error)) << error;
    return c;
}

void EnqueueAll(SampleQueue& q, const std::vector<QueueItem>& items,
                std::vector<EnqueueResult>* results = nullptr) {
    // When the caller wants no results they go into this local vector and are dropped.
    std::vector<EnqueueResult> local;
    std::string error;
    // ASSERT inside a void helper returns only from the helper, so the calling test goes on after
    // a failed enqueue.
    ASSERT_TRUE(q.Enqueue(items, results ? results : &local, &error)) << error;
}

// What PrintQueueStatus prints, and its exit status.
std::string StatusOutput(SampleQueue& q, bool json, int* exitStatus) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects everything written to out into a malloc'd buffer, which is why it is
    // freed after copying.
    std::FILE* out = open_memstream(&text, &size);
    *exitStatus = PrintQueueStatus(q, json, "test", out, stderr);
    // text and size are only valid once the stream is closed, so fclose must come before the copy.
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// The "NAME: N" lines of the printed status (the first number after the colon), up to "total".
std::map<std::string, int64_t> PrintedCounts(const std::string& text) {
    // For a line "queued: 2 (of 3)" the value is "2 (of 3)" and stoll reads 2. A line such as
    // "owner: host-a" is skipped because its value does not start with a digit.
    std::map<std::string, int64_t> counts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string value = line.substr(colon + 2);
        if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) continue;
        counts[line.substr(0, colon)] = std::stoll(value);
        // Reading stops at the total line, so nothing printed after it, such as claims or
        // failures, can overwrite a count.
        if (line.starts_with("total: ")) break;
    }
    return counts;
}

}  // namespace

// Formats n as 32 zero-padded lowercase hex digits, so TestMd5(5) is thirty-one zeros followed by
// 5; the 33-byte buffer holds the 32 digits plus the terminator.
std::string TestMd5(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
}

// The path is /samples/sN.exe and the extension is "exe" whatever the type, so only id.type tells
// the analyses apart; the claim test checks that a pdf lease carries these values unchanged.
QueueItem TestItem(int n, const std::string& type, int64_t priority) {
    QueueItem item;
    item.id = {TestMd5(n), type};
    item.path = "/samples/s" + std::to_string(n) + ".exe";
    item.extension = "exe";
    item.priority = priority;
    return item;
}

void SampleQueueContract::SetUp() {
    std::string error;
    // fresh returns the queue text that OpenSampleQueue takes; empty text means this backend
    // cannot run here, and error says why.
    queueText_ = GetParam().fresh(&error);
    if (queueText_.empty()) GTEST_SKIP() << GetParam().name << " not available here: " << error;
}

void SampleQueueContract::TearDown() {
    // discard is optional and is only called when SetUp actually made a queue.
    if (!queueText_.empty() && GetParam().discard) GetParam().discard(queueText_);
}

std::unique_ptr<SampleQueue> SampleQueueContract::Open(const std::string& owner, int leaseSeconds,
                                                       int maxFailures) {
    QueueOptions options;
    options.owner = owner;
    options.leaseSeconds = leaseSeconds;
    options.maxFailures = maxFailures;
    std::string error;
    // Every handle opened on queueText_ shares that one queue, so tests can play several owners
    // against the same rows.
    auto q = OpenSampleQueue(queueText_, options, &error);
    // Null is only reported here, so every test follows Open with ASSERT_TRUE.
    EXPECT_TRUE(q) << queueText_ << ": " << error;
    return q;
}

TEST_P(SampleQueueContract, EnqueueTellsQueuedKnownAndRejected) {
    auto q = Open("a");
    ASSERT_TRUE(q);
    QueueItem badDigest = TestItem(1);
    // Digests must be 32 lowercase hex characters. This one has the wrong form, and upperDigest
    // has the right length but uppercase letters; both are expected to be rejected.
    badDigest.id.md5 = "not-a-digest";
    QueueItem upperDigest = TestItem(2);
    upperDigest.id.md5 = "ABCDEF00000000000000000000000000";
    QueueItem noPath = TestItem(3);
    noPath.path.clear();
    struct Case {
        QueueItem item;
        EnqueueOutcome outcome;
    } cases[] = {
        {TestItem(1), EnqueueOutcome::Queued},        {TestItem(1), EnqueueOutcome::Known},  // same identity
        {TestItem(1, "dll"), EnqueueOutcome::Queued},  // another type is another analysis
        {badDigest, EnqueueOutcome::Rejected},        {upperDigest, EnqueueOutcome::Rejected},
        {noPath, EnqueueOutcome::Rejected},  // neither a path nor bytes
    };
    std::vector<QueueItem> items;
    for (const Case& c : cases) items.push_back(c.item);
    std::vector<EnqueueResult> results;
    // One batch, with one result per item in input order. The second TestItem(1) is already Known
    // within the same batch.
    EnqueueAll(*q, items, &results);
    ASSERT_EQ(results.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(results[i].outcome, cases[i].outcome) << "case " << i;
        if (cases[i].outcome == EnqueueOutcome::Rejected) {
            // Each rejection has to say why.
            EXPECT_FALSE(results[i].why.empty()) << "case " << i;
        }
    }
    // A second enqueue in a later transaction also sees them as known.
    EnqueueAll(*q, {TestItem(1)}, &results);
    // Only md5 1 as exe and md5 1 as dll were queued; duplicates and rejections add no rows, hence
    // 2.
    EXPECT_EQ(results.at(0).outcome, EnqueueOutcome::Known);
    EXPECT_EQ(CountsOf(*q).queued, 2);
}

TEST_P(SampleQueueContract, ClaimsHighestPriorityThenOldestOfItsTypes) {
    auto q = Open("a");
    ASSERT_TRUE(q);
    // Items 2 and 5 have priority 5 and come out first in enqueue order, then 1 and 3 in enqueue
    // order. The expected order relies on TestItem's default priority being below 5.
    EnqueueAll(
        *q, {TestItem(1), TestItem(2, "exe", 5), TestItem(3), TestItem(4, "pdf", 9), TestItem(5, "exe", 5)});
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        ClaimResult r;
        std::string error;
        ASSERT_EQ(q->Claim({"exe"}, &r, &error), QueueStatus::Ok) << error;
        ASSERT_TRUE(r.lease);
        EXPECT_EQ(r.lease->id.type, "exe");
        // Each first claim of a row is attempt 1.
        EXPECT_EQ(r.lease->attempt, 1);
        order.push_back(r.lease->id.md5);
    }
    EXPECT_EQ(order, (std::vector<std::string>{TestMd5(2), TestMd5(5), TestMd5(1), TestMd5(3)}));
    ClaimResult none;
    std::string error;
    ASSERT_EQ(q->Claim({"exe"}, &none, &error), QueueStatus::Ok);
    // The pdf row has the highest priority, 9, yet a worker asking only for exe never gets it.
    EXPECT_FALSE(none.lease);  // the pdf row is not for this worker
    Lease pdf = MustClaim(*q, {"pdf"});
    EXPECT_EQ(pdf.id.md5, TestMd5(4));
    EXPECT_EQ(pdf.path, "/samples/s4.exe");
    EXPECT_EQ(pdf.extension, "exe");
    EXPECT_EQ(pdf.priority, 9);
}

TEST_P(SampleQueueContract, UntypedSubmissionsAreClaimedByEveryWorker) {
    auto q = Open("a");
    ASSERT_TRUE(q);
    // Sample 7 first arrives untyped, so the later submission of it is Known.
    EnqueueAll(*q, {TestItem(7, "")});
    std::vector<EnqueueResult> results;
    EnqueueAll(*q, {TestItem(1), TestItem(1, ""), TestItem(7, "")}, &results);
    ASSERT_EQ(results.size(), 3u);
    // An untyped submission of a digest that already has a typed row adds nothing; results[0] is
    // the new exe row and is not checked.
    EXPECT_EQ(results[1].outcome, EnqueueOutcome::Known);  // md5 1 is known as exe already
    EXPECT_EQ(results[2].outcome, EnqueueOutcome::Known);
    // The only untyped row is claimable by a worker whose types include neither exe nor its own,
    // empty, type.
    Lease untyped = MustClaim(*q, {"pdf"});
    EXPECT_EQ(untyped.id.type, "");
    // Untyped rows are no analyses: progress does not count them.
    EXPECT_EQ(CountsOf(*q).total(), 1);
    std::string error;
    // The untyped lease is still valid and completes normally.
    EXPECT_EQ(q->Complete(untyped, {}, &error), QueueStatus::Ok) << error;
}

TEST_P(SampleQueueContract, ConcurrentClaimersNeverShareARow) {
    constexpr int kRows = 60, kClaimers = 4;
    {
        // The feeder handle lives in its own scope, so it is closed before the claimers start.
        auto q = Open("feeder");
        ASSERT_TRUE(q);
        std::vector<QueueItem> items;
        for (int i = 0; i < kRows; ++i) items.push_back(TestItem(100 + i));
        EnqueueAll(*q, items);
    }
    std::mutex m;
    std::multiset<std::string> claimed;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClaimers; ++t) {
        // Each thread has its own handle and owner name and stops on the first claim without a
        // lease. Errors are counted atomically because all threads update them.
        threads.emplace_back([&, t] {
            QueueOptions options;
            options.owner = "claimer" + std::to_string(t);
            std::string error;
            auto q = OpenSampleQueue(queueText_, options, &error);
            if (!q) {
                ++errors;
                return;
            }
            while (true) {
                ClaimResult r;
                if (q->Claim({"exe"}, &r, &error) != QueueStatus::Ok) {
                    ++errors;
                    return;
                }
                if (!r.lease) return;
                {
                    std::lock_guard<std::mutex> lock(m);
                    claimed.insert(r.lease->id.md5);
                }
                // Completing at once keeps a row from ever coming back through lease expiry, so
                // each row should be seen exactly once.
                if (q->Complete(*r.lease, {}, &error) != QueueStatus::Ok) ++errors;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    // The multiset keeps duplicates. 60 entries means 60 claims happened, and 60 distinct digests
    // below means no row was handed out twice.
    EXPECT_EQ(claimed.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(kRows));
    auto q = Open("checker");
    ASSERT_TRUE(q);
    EXPECT_EQ(CountsOf(*q).done, kRows);
}

TEST_P(SampleQueueContract, ExpiredLeaseIsTakenOverAndTheOldHolderIsFenced) {
    // a holds one-second leases, so b's polling claim takes the row over once a's lease has run
    // out on the queue's clock.
    auto a = Open("a", 1);
    auto b = Open("b", 60);
    ASSERT_TRUE(a && b);
    EnqueueAll(*a, {TestItem(1)});
    Lease first = MustClaim(*a, {"exe"});
    ClaimResult taken = ClaimWhenFree(*b, {"exe"});
    ASSERT_TRUE(taken.lease);
    EXPECT_EQ(taken.lease->id, first.id);
    // Takeover raises the attempt, here from 1 to 2, and the lost lease is recorded as one
    // failure.
    EXPECT_EQ(taken.lease->attempt, first.attempt + 1);
    EXPECT_EQ(taken.lease->failures, 1);  // the lost lease counts

    std::string error;
    // After takeover every call with the old lease returns Fenced and changes nothing, which the
    // claimed count of 1 below confirms.
    EXPECT_EQ(a->Heartbeat(first, &error), QueueStatus::Fenced);
    EXPECT_EQ(a->Complete(first, {}, &error), QueueStatus::Fenced);
    EXPECT_EQ(a->Fail(first, "late", false, nullptr, &error), QueueStatus::Fenced);
    EXPECT_EQ(a->Release(first, &error), QueueStatus::Fenced);
    EXPECT_EQ(CountsOf(*b).claimed, 1);

    EXPECT_EQ(b->Heartbeat(*taken.lease, &error), QueueStatus::Ok) << error;
    EXPECT_EQ(b->Complete(*taken.lease, {}, &error), QueueStatus::Ok) << error;
    // A lease completes only once; a second Complete of the same lease is fenced.
    EXPECT_EQ(b->Complete(*taken.lease, {}, &error), QueueStatus::Fenced);  // once only
    EXPECT_EQ(CountsOf(*b).done, 1);
}

TEST_P(SampleQueueContract, HeartbeatExtendsTheLease) {
    auto a = Open("a", 30);
    auto b = Open("b", 30);
    ASSERT_TRUE(a && b);
    EnqueueAll(*a, {TestItem(1)});
    Lease lease = MustClaim(*a, {"exe"});
    std::vector<Holding> before, after;
    std::string error;
    // Holdings reports each held row with its owner, attempt and remaining lease in milliseconds,
    // measured by the queue.
    ASSERT_TRUE(a->Holdings(&before, &error)) << error;
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].owner, "a");
    EXPECT_EQ(before[0].attempt, 1);
    EXPECT_GT(before[0].leaseLeftMs, 0);
    EXPECT_LE(before[0].leaseLeftMs, 30000);
    // Wait on the database clock until the lease has visibly shortened, then renew it.
    auto until = Clock::now() + kStateWait;
    // Wait until the remaining time has dropped by more than 200 ms, so the renewal below shows up
    // as a rise rather than an unchanged value.
    while (Clock::now() < until) {
        std::vector<Holding> now;
        ASSERT_TRUE(a->Holdings(&now, &error));
        if (now.at(0).leaseLeftMs < before[0].leaseLeftMs - 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(a->Heartbeat(lease, &error), QueueStatus::Ok) << error;
    ASSERT_TRUE(a->Holdings(&after, &error));
    // After the heartbeat more than 29000 of the 30000 ms are left again, and b cannot claim the
    // row.
    EXPECT_GT(after.at(0).leaseLeftMs, 29000);
    ClaimResult none;
    ASSERT_EQ(b->Claim({"exe"}, &none, &error), QueueStatus::Ok);
    EXPECT_FALSE(none.lease);
}

TEST_P(SampleQueueContract, RowThatKeepsLosingItsLeaseIsGivenUp) {
    // One-second leases and a limit of 2 failures. The same handle takes its own expired leases
    // back.
    auto a = Open("a", 1, 2);
    ASSERT_TRUE(a);
    EnqueueAll(*a, {TestItem(1)});
    Lease l1 = MustClaim(*a, {"exe"});  // attempt 1 of sample 1
    EXPECT_EQ(l1.id.md5, TestMd5(1));
    ClaimResult r2 = ClaimWhenFree(*a, {"exe"});
    ASSERT_TRUE(r2.lease);
    EXPECT_EQ(r2.lease->id, l1.id);
    EXPECT_EQ(r2.lease->failures, 1);
    // The second expiry makes failures reach 2, so this claim gives the row up and returns it in
    // givenUp instead of leasing it.
    ClaimResult r3 = ClaimWhenFree(*a, {"exe"});  // the second lease ran out too: the limit of 2
    ASSERT_EQ(r3.givenUp.size(), 1u);
    EXPECT_EQ(r3.givenUp[0].id, l1.id);
    EXPECT_EQ(r3.givenUp[0].path, "/samples/s1.exe");
    EXPECT_FALSE(r3.givenUp[0].failure.empty());
    EXPECT_FALSE(r3.lease);
    std::string error;
    // The lease from the second attempt is fenced once the row has been given up.
    EXPECT_EQ(a->Complete(*r2.lease, {}, &error), QueueStatus::Fenced);
    QueueCounts c = CountsOf(*a);
    EXPECT_EQ(c.failed, 1);
    // The given-up row still counts, now as failed, and Failures reports the same reason the claim
    // returned.
    EXPECT_EQ(c.total(), 1);
    std::vector<GivenUp> failed;
    ASSERT_TRUE(a->Failures(&failed, &error));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].failure, r3.givenUp[0].failure);
}

TEST_P(SampleQueueContract, FailRetriesUntilTheLimitReleaseDoesNotCount) {
    auto a = Open("a", 60, 2);
    ASSERT_TRUE(a);
    EnqueueAll(*a, {TestItem(1), TestItem(2)});
    std::string error;
    // final starts true, so the EXPECT_FALSE below passes only if Fail actually wrote false.
    bool final = true;

    Lease l = MustClaim(*a, {"exe"});
    // Release returns the row to the queue: the next claim is attempt 2 with 0 failures.
    ASSERT_EQ(a->Release(l, &error), QueueStatus::Ok) << error;
    l = MustClaim(*a, {"exe"});
    EXPECT_EQ(l.id.md5, TestMd5(1));
    EXPECT_EQ(l.failures, 0);
    EXPECT_EQ(l.attempt, 2);
    // With true the row goes back to the queue while failures stay under the limit: after 1 of 2
    // it is not final, and after the second Fail it is.
    ASSERT_EQ(a->Fail(l, "no ready marker", true, &final, &error), QueueStatus::Ok) << error;
    EXPECT_FALSE(final);
    l = MustClaim(*a, {"exe"});
    EXPECT_EQ(l.id.md5, TestMd5(1));
    EXPECT_EQ(l.failures, 1);
    ASSERT_EQ(a->Fail(l, "no ready marker", true, &final, &error), QueueStatus::Ok);
    EXPECT_TRUE(final);  // the second failure reaches the limit

    Lease l2 = MustClaim(*a, {"exe"});
    EXPECT_EQ(l2.id.md5, TestMd5(2));
    // With false the row fails at once, even though it has no earlier failures.
    ASSERT_EQ(a->Fail(l2, "sample file missing", false, &final, &error), QueueStatus::Ok);
    EXPECT_TRUE(final);
    std::vector<GivenUp> failed;
    ASSERT_TRUE(a->Failures(&failed, &error));
    std::map<std::string, std::string> reasons;
    for (const GivenUp& f : failed) reasons[f.id.md5] = f.failure;
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{TestMd5(1), "no ready marker"},
                                                           {TestMd5(2), "sample file missing"}}));
    EXPECT_EQ(CountsOf(*a).failed, 2);

    // An operator puts them back.
    ASSERT_TRUE(a->Requeue({l.id, l2.id}, &error)) << error;
    EXPECT_EQ(CountsOf(*a).queued, 2);
    l = MustClaim(*a, {"exe"});
    EXPECT_EQ(l.failures, 0);
}

TEST_P(SampleQueueContract, AlreadyDoneItemsCountAsDone) {
    auto a = Open("a");
    ASSERT_TRUE(a);
    QueueItem done = TestItem(1);
    // An item flagged alreadyDone is recorded as done and is never claimable.
    done.alreadyDone = true;
    EnqueueAll(*a, {done, TestItem(2)});
    QueueItem laterDone = TestItem(2);
    laterDone.alreadyDone = true;  // its ready marker showed up later: the queued row is done now
    std::vector<EnqueueResult> results;
    // A later alreadyDone submission of a row still queued reports Known but moves the row to
    // done, giving done 2 and queued 0.
    EnqueueAll(*a, {laterDone}, &results);
    EXPECT_EQ(results.at(0).outcome, EnqueueOutcome::Known);
    QueueCounts c = CountsOf(*a);
    EXPECT_EQ(c.done, 2);
    EXPECT_EQ(c.queued, 0);
    ClaimResult none;
    std::string error;
    ASSERT_EQ(a->Claim({"exe"}, &none, &error), QueueStatus::Ok);
    EXPECT_FALSE(none.lease);
}

TEST_P(SampleQueueContract, CountsFilterByType) {
    auto a = Open("a");
    ASSERT_TRUE(a);
    EnqueueAll(*a, {TestItem(1), TestItem(2, "pdf"), TestItem(3, "pdf"), TestItem(4, "")});
    // Untyped sample 4 is left out of the total, so the total is 3.
    EXPECT_EQ(CountsOf(*a).total(), 3);
    EXPECT_EQ(CountsOf(*a, {"pdf"}).queued, 2);
    // The filter matches any listed type: only sample 1 is exe and there is no dll, hence 1.
    EXPECT_EQ(CountsOf(*a, {"exe", "dll"}).queued, 1);
}

TEST_P(SampleQueueContract, WaitForWorkWakesOnNewRowsAndTimesOut) {
    auto waiter = Open("waiter");
    ASSERT_TRUE(waiter);
    // WaitForWork gets this callback with a descriptor and a time in milliseconds; the test's
    // version ignores the descriptor and only sleeps.
    auto sleep = [](int fd, int ms) {
        (void)fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    // The queue is empty, so a 300 ms wait ends false.
    EXPECT_FALSE(waiter->WaitForWork({"exe"}, 300, sleep));
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        auto q = Open("feeder");
        if (!q) return;
        std::vector<EnqueueResult> results;
        std::string error;
        // fed is atomic because the feeder thread writes it while the main thread waits.
        fed = q->Enqueue({TestItem(1)}, &results, &error);
    });
    // Returns true once the feeder's exe row exists; the 60 s bound is only a ceiling.
    EXPECT_TRUE(waiter->WaitForWork({"exe"}, 60000, sleep));
    feeder.join();
    EXPECT_TRUE(fed.load());
    // Work of another type does not wake this worker.
    EXPECT_FALSE(waiter->WaitForWork({"pdf"}, 300, sleep));
}

// Every state a row can be in, counted once, against the overview, the printed status and its JSON.
TEST_P(SampleQueueContract, StatusCountsEveryRowOnceAndAddsUp) {
    // The owner names contain colons; the JSON claims later expect host-a and host-b as the hosts
    // of these two owners.
    auto a = Open("host-a:1:a.pref");
    // late holds one-second leases, so its claim on sample 5 runs out while still counting as
    // claimed.
    auto late = Open("host-b:2:b.pref", 1);
    ASSERT_TRUE(a && late);
    std::string error;
    bool final = false;
    // Each row is claimed while it alone is claimable for the claim's types.
    EnqueueAll(*a, {TestItem(2, "")});
    Lease typing = MustClaim(*a, {"exe"});
    ASSERT_EQ(a->Fail(typing, "Unsupported filetype (data)", false, &final, &error), QueueStatus::Ok)
        << error;
    EnqueueAll(*a, {TestItem(6)});
    ASSERT_EQ(a->Complete(MustClaim(*a, {"exe"}), {}, &error), QueueStatus::Ok) << error;
    EnqueueAll(*a, {TestItem(7)});
    ASSERT_EQ(a->Fail(MustClaim(*a, {"exe"}), "no ready marker", false, &final, &error), QueueStatus::Ok);
    EnqueueAll(*a, {TestItem(8, "")});
    // Untyped sample 8 is held while its exe row is enqueued, so that exe row stays queued after
    // the untyped lease completes.
    typing = MustClaim(*a, {"exe"});
    EnqueueAll(*a, {TestItem(8)});
    ASSERT_EQ(a->Complete(typing, {}, &error), QueueStatus::Ok) << error;  // typed: its analysis counts
    EnqueueAll(*a, {TestItem(4, "dll")});
    // The lease is dropped but not released, so sample 4's dll row stays claimed.
    MustClaim(*a, {"dll"});
    EnqueueAll(*a, {TestItem(5, "sys")});
    MustClaim(*late, {"sys"});
    EnqueueAll(*a, {TestItem(1, ""), TestItem(3)});

    QueueOverview o;
    // Poll until late's lease on sample 5 has run out on the queue's clock.
    for (auto until = Clock::now() + kStateWait; Clock::now() < until;) {
        ASSERT_TRUE(a->Overview(&o, &error)) << error;
        if (o.leaseRunOut > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The not_collected count is expected to be 1 only on backends where StoresResults is true,
    // and 0 otherwise.
    const int64_t notCollected = a->StoresResults() ? 1 : 0;
    struct Count {
        // A null state means the count is checked in the overview and the JSON but not in the
        // printed text.
        const char* state;  // as printed
        const char* json;
        int64_t overview, expected;
    } counts[] = {
        {"submitted, not yet typed", "untyped", o.untyped, 1},  // 1
        {"queued", "queued", o.queued, 2},                      // 3, and 8 as typed
        {"claimed", "claimed", o.claimed, 2},                   // 4, and 5 whose lease ran out
        {nullptr, "lease_run_out", o.leaseRunOut, 1},           // 5
        {"done", "done", o.done, 1},                            // 6
        {nullptr, "not_collected", o.notCollected, notCollected},
        {"failed", "failed", o.failed, 2},  // 7, and 2 whose typing failed
        {"total", "total", o.total(), 8},
    };
    // The totals: untyped 1, queued 2, claimed 2, done 1 and failed 2 add up to 8. Lease-run-out
    // and not-collected rows are already part of those states and are not added again.
    int status = -1;
    const std::map<std::string, int64_t> printed = PrintedCounts(StatusOutput(*a, false, &status));
    EXPECT_EQ(status, 0);
    const nlohmann::json json = nlohmann::json::parse(StatusOutput(*a, true, &status));
    EXPECT_EQ(status, 0);
    for (const Count& c : counts) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.overview, c.expected);
        if (c.state) {
            // A line missing from the printed status yields -1, which can never equal a printed
            // expected count, since all of them are at least 1.
            EXPECT_EQ(printed.count(c.state) ? printed.at(c.state) : -1, c.expected);
        }
        EXPECT_EQ(json["counts"][c.json].get<int64_t>(), c.expected);
    }
    // The claims with their holders; the failures with their reasons.
    ASSERT_EQ(json["claims"].size(), 2u);
    std::set<std::string> hosts;
    for (const auto& claim : json["claims"]) hosts.insert(claim["host"].get<std::string>());
    EXPECT_EQ(hosts, (std::set<std::string>{"host-a", "host-b"}));
    ASSERT_EQ(json["failures"].size(), 2u);
    // Sample 2's typing failure happened first, and the test relies on the JSON listing failures
    // in that order.
    EXPECT_EQ(json["failures"][0]["failure"], "Unsupported filetype (data)");
}

// retry puts a done or failed sample back once, and its ready marker no longer makes it done; forget
// removes every row of a sample, and its holder can neither renew nor complete.
TEST_P(SampleQueueContract, RetryQueuesOnceAgainForgetRemovesTheSample) {
    // The a handle builds one sample in each state: 1 done, 2 failed, 4 untyped with failed
    // typing, and 3 queued.
    auto a = Open("a");
    auto b = Open("b");
    ASSERT_TRUE(a && b);
    std::string error;
    bool final = false;
    EnqueueAll(*a, {TestItem(1)});
    ASSERT_EQ(a->Complete(MustClaim(*a, {"exe"}), {}, &error), QueueStatus::Ok);
    EnqueueAll(*a, {TestItem(2)});
    ASSERT_EQ(a->Fail(MustClaim(*a, {"exe"}), "no ready marker", false, &final, &error), QueueStatus::Ok);
    EnqueueAll(*a, {TestItem(4, "")});
    Lease typing = MustClaim(*a, {"exe"});
    ASSERT_EQ(a->Fail(typing, "Unsupported filetype (data)", false, &final, &error), QueueStatus::Ok);
    EnqueueAll(*a, {TestItem(3)});  // queued

    struct Case {
        int sample;
        std::optional<std::string> type;
        std::vector<std::pair<std::string, bool>> rows;  // type, changed
    } cases[] = {
        {1, std::nullopt, {{"exe", true}}},
        {1, std::nullopt, {{"exe", false}}},  // queued now: once
        {2, std::string("exe"), {{"exe", true}}},
        {3, std::nullopt, {{"exe", false}}},
        {4, std::nullopt, {{"", true}}},  // its typing is tried again
        {1, std::string("dll"), {}},      // no such analysis
        {9, std::nullopt, {}},            // unknown sample
    };
    // Retry reports each row it touched with a changed flag. An analysis already queued is left as
    // it is, and a missing type or unknown sample gives no rows but still succeeds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        std::vector<SampleRow> rows;
        ASSERT_TRUE(a->Retry(TestMd5(c.sample), c.type, &rows, &error)) << error;
        std::vector<std::pair<std::string, bool>> got;
        for (const SampleRow& r : rows) got.emplace_back(r.id.type, r.changed);
        EXPECT_EQ(got, c.rows);
    }
    // A feeding worker that finds the old ready marker does not undo the retry.
    QueueItem marker = TestItem(1);
    marker.alreadyDone = true;
    EnqueueAll(*a, {marker});
    std::vector<SampleRow> rows;
    // After the retry the alreadyDone marker leaves sample 1 queued, and KnownSampleText reports
    // it as "queued".
    ASSERT_TRUE(a->SampleRows(TestMd5(1), &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, QueueState::Queued);
    EXPECT_EQ(KnownSampleText(rows), "queued");

    // Claimed in turn: 4 (untyped, to be typed), then 1 and 2 asked for again, 3 not.
    std::map<std::string, bool> requested;
    // The four claimable rows are untyped 4 and the exe rows of 1, 2 and 3. AnalysisRequested is
    // true for the rows put back by Retry and false for 3, which was only ever queued.
    for (int i = 0; i < 4; ++i) {
        Lease l = MustClaim(*a, {"exe"});
        bool again = false;
        ASSERT_EQ(a->AnalysisRequested(l, &again, &error), QueueStatus::Ok) << error;
        requested[l.id.md5 + "+" + l.id.type] = again;
        ASSERT_EQ(a->Complete(l, {}, &error), QueueStatus::Ok) << error;
    }
    EXPECT_EQ(requested, (std::map<std::string, bool>{{TestMd5(1) + "+exe", true},
                                                      {TestMd5(2) + "+exe", true},
                                                      {TestMd5(3) + "+exe", false},
                                                      {TestMd5(4) + "+", true}}));
    // Done again, and nothing more is claimable.
    EXPECT_EQ(CountsOf(*a).done, 3);
    // Done is 3, counting the exe rows of 1, 2 and 3; the untyped row of 4 does not count.
    ClaimResult none;
    ASSERT_EQ(a->Claim({"exe"}, &none, &error), QueueStatus::Ok);
    EXPECT_FALSE(none.lease);

    // Forget: a held sample and a done one.
    EnqueueAll(*a, {TestItem(5), TestItem(5, "dll")});
    // b asks only for exe, so sample 5's dll row stays queued.
    Lease held = MustClaim(*b, {"exe"});
    ASSERT_EQ(held.id.md5, TestMd5(5));
    // Forget returns every row it removed. The test expects the dll row first and then the exe row
    // with its state Claimed and owner b.
    ASSERT_TRUE(a->Forget(TestMd5(5), &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id.type, "dll");
    EXPECT_EQ(rows[1].state, QueueState::Claimed);
    EXPECT_EQ(rows[1].owner, "b");
    // Forgetting the sample fences its holder, so neither a renewal nor a completion goes through.
    EXPECT_EQ(b->Heartbeat(held, &error), QueueStatus::Fenced);
    EXPECT_EQ(b->Complete(held, {}, &error), QueueStatus::Fenced);
    ASSERT_TRUE(a->Forget(TestMd5(1), &rows, &error)) << error;
    EXPECT_EQ(rows.size(), 1u);
    ASSERT_TRUE(a->SampleRows(TestMd5(1), &rows, &error)) << error;
    EXPECT_TRUE(rows.empty());
    // Forgetting a sample with no rows left still succeeds and returns no rows.
    ASSERT_TRUE(a->Forget(TestMd5(1), &rows, &error)) << error;
    EXPECT_TRUE(rows.empty());
    // Samples 1 and 5 are gone and untyped 4 does not count, leaving the done rows of 2 and 3.
    EXPECT_EQ(CountsOf(*a).total(), 2);  // 2 and 3
}

}  // namespace sandock::queue::test
