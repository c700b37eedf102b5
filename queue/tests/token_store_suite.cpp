#include "token_store_suite.h"

#include "sandock/queue/sample_view.h"
#include "sandock/queue/token_store.h"

namespace sandock::queue::test {

void WebTablesContract::SetUp() {
    std::string error;
    queueText_ = GetParam().fresh(&error);
    if (queueText_.empty()) GTEST_SKIP() << error;
}

void WebTablesContract::TearDown() {
    if (!queueText_.empty() && GetParam().discard) GetParam().discard(queueText_);
}

namespace {

TEST(TokenScopes, ParsedOnlyWhenEveryWordIsAScopeNamedOnce) {
    struct Case {
        const char* text;
        std::optional<unsigned> scopes;
    };
    const Case cases[] = {
        {"read", kScopeRead},
        {"admin,read", kScopeRead | kScopeAdmin},
        {"read,submit,admin", kScopeRead | kScopeSubmit | kScopeAdmin},
        {"", std::nullopt},
        {"read,", std::nullopt},
        {"read,read", std::nullopt},
        {"Read", std::nullopt},
        {"read submit", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(ParseScopes(c.text, &why), c.scopes) << c.text;
    }
    EXPECT_EQ(ScopesText(kScopeAdmin | kScopeRead), "read,admin");
}

TEST(TokenSecrets, AreUrlSafeAndDifferEveryTime) {
    const std::string a = NewSecretText(), b = NewSecretText();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

TEST_P(WebTablesContract, AnIssuedTokenIsFoundByItsDigestOnlyUntilItIsRevoked) {
    std::string error;
    auto store = OpenTokenStore(queueText_, &error);
    ASSERT_TRUE(store) << error;
    IssuedToken issued;
    ASSERT_TRUE(IssueToken(*store, {"ci", kScopeRead | kScopeSubmit, 3, ""}, &issued, &error)) << error;
    EXPECT_TRUE(issued.webhookSecret.empty());
    EXPECT_FALSE(IssueToken(*store, {"ci", kScopeRead, 0, ""}, &issued, &error)) << "a name in use";

    TokenState state;
    TokenRecord record;
    ASSERT_TRUE(store->Check(Sha256Hex(issued.token), &state, &record, &error)) << error;
    EXPECT_EQ(state, TokenState::Valid);
    EXPECT_EQ(record.name, "ci");
    EXPECT_EQ(record.scopes, kScopeRead | kScopeSubmit);
    EXPECT_NEAR(static_cast<double>(record.expiresMs - record.createdMs), 3 * 86400000.0, 1000.0);
    ASSERT_TRUE(store->Check(Sha256Hex(issued.token + "x"), &state, &record, &error)) << error;
    EXPECT_EQ(state, TokenState::Unknown);
    ASSERT_TRUE(store->Check(issued.token, &state, &record, &error)) << error;
    EXPECT_EQ(state, TokenState::Unknown) << "the text itself is not stored";

    std::vector<TokenRecord> tokens;
    ASSERT_TRUE(store->List(&tokens, &error)) << error;
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_GT(tokens[0].lastUsedMs, 0) << "the check noted its use";
    EXPECT_EQ(tokens[0].revokedMs, 0);

    struct Revocation {
        const char* name;
        RevokeOutcome outcome;
    };
    for (const Revocation& r :
         {Revocation{"ci", RevokeOutcome::Revoked}, Revocation{"ci", RevokeOutcome::AlreadyRevoked},
          Revocation{"nobody", RevokeOutcome::Unknown}}) {
        RevokeOutcome outcome;
        ASSERT_TRUE(store->Revoke(r.name, &outcome, &error)) << error;
        EXPECT_EQ(outcome, r.outcome) << r.name;
    }
    ASSERT_TRUE(store->Check(Sha256Hex(issued.token), &state, &record, &error)) << error;
    EXPECT_EQ(state, TokenState::Revoked);
}

TEST_P(WebTablesContract, TheViewShowsASamplesRowsPagesAndTheEndsOfSubmittedAnalyses) {
    std::string error;
    auto store = OpenTokenStore(queueText_, &error);
    ASSERT_TRUE(store) << error;
    auto view = OpenSampleView(queueText_, &error);
    ASSERT_TRUE(view) << error;
    IssuedToken issued;
    ASSERT_TRUE(IssueToken(*store, {"gateway", kScopeSubmit, 0, "http://127.0.0.1:9/hook"}, &issued, &error));
    EXPECT_EQ(issued.webhookSecret.size(), 43u);

    QueueOptions options;
    options.owner = "host:1:profile";
    auto queue = OpenSampleQueue(queueText_, options, &error);
    ASSERT_TRUE(queue) << error;
    std::vector<EnqueueResult> results;
    std::vector<QueueItem> items;
    for (int n = 1; n <= 5; ++n) items.push_back(TestItem(n));
    ASSERT_TRUE(queue->Enqueue(items, &results, &error)) << error;
    ASSERT_TRUE(store->NoteSubmission(TestMd5(1), "gateway", &error)) << error;
    ASSERT_TRUE(store->NoteSubmission(TestMd5(1), "gateway", &error)) << "a second note changes nothing";

    std::vector<SampleRowView> rows;
    ASSERT_TRUE(view->Rows(TestMd5(9), &rows, &error)) << error;
    EXPECT_TRUE(rows.empty());
    ASSERT_TRUE(view->Rows(TestMd5(1), &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, "exe");
    EXPECT_EQ(rows[0].state, "queued");

    // Newest first, two at a time, each page after the last one's cursor.
    std::vector<std::string> seen;
    AnalysisCursor cursor;
    for (int page = 0; page < 4; ++page) {
        std::vector<AnalysisRow> analyses;
        ASSERT_TRUE(view->Page("", 0, cursor, 2, &analyses, &error)) << error;
        for (const AnalysisRow& a : analyses) seen.push_back(a.md5);
        if (analyses.empty()) break;
        cursor = {analyses.back().enqueuedMs, analyses.back().seq};
    }
    EXPECT_EQ(seen, (std::vector<std::string>{TestMd5(5), TestMd5(4), TestMd5(3), TestMd5(2), TestMd5(1)}));

    int64_t before = 0;
    ASSERT_TRUE(view->NowMs(&before, &error)) << error;
    // Claims go by priority and age: the oldest, sample 1, first.
    ClaimResult claim;
    ASSERT_EQ(queue->Claim({"exe"}, &claim, &error), QueueStatus::Ok) << error;
    ASSERT_TRUE(claim.lease);
    ASSERT_EQ(claim.lease->id.md5, TestMd5(1));
    ASSERT_TRUE(view->Rows(TestMd5(1), &rows, &error)) << error;
    EXPECT_EQ(rows[0].state, "claimed");
    EXPECT_EQ(rows[0].owner, "host:1:profile");
    EXPECT_GT(rows[0].leaseLeftMs, 0);
    ASSERT_EQ(queue->Complete(*claim.lease, {}, &error), QueueStatus::Ok) << error;

    std::vector<FinishedSubmission> finished;
    ASSERT_TRUE(view->Finished(before - 1, &finished, &error)) << error;
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].md5, TestMd5(1));
    EXPECT_EQ(finished[0].state, "done");
    EXPECT_EQ(finished[0].token, "gateway");
    EXPECT_EQ(finished[0].webhookSecret, issued.webhookSecret);
    // Once its call is noted the end is not offered again; a second note (a restart) changes nothing.
    ASSERT_TRUE(view->NoteDelivery(finished[0], DeliveryOutcome::Delivered, &error)) << error;
    ASSERT_TRUE(view->NoteDelivery(finished[0], DeliveryOutcome::GivenUp, &error)) << error;
    std::vector<FinishedSubmission> after;
    ASSERT_TRUE(view->Finished(before - 1, &after, &error)) << error;
    EXPECT_TRUE(after.empty());
    std::vector<AnalysisRow> done;
    ASSERT_TRUE(view->Page("done", 0, {}, 10, &done, &error)) << error;
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].md5, TestMd5(1));
}

}  // namespace sandock::queue::test
