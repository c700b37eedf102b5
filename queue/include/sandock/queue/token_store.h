// The API tokens of sandock-web, kept in the queue's database (both back-ends): a name, its scopes, the
// SHA-256 of the token's text (the text itself is shown once when it is made and never stored), when it
// was made, when it expires, when it was last used, whether it was revoked, and the webhook that is
// called when an analysis of a sample it submitted ends. Also which token submitted which sample.
//
// Who may do what on PostgreSQL: the owner role administers tokens (add, list, revoke); the web server's
// login role, a member of "sandock_web", only checks a token and notes a submission, through functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::queue {

// Scopes as bits: read (state, reports, artefacts other than the sample itself), submit, admin.
enum ScopeBit : unsigned { kScopeRead = 1, kScopeSubmit = 2, kScopeAdmin = 4 };

// "read,submit,admin" (any order, each once at most) into bits; nullopt with *why for anything else.
std::optional<unsigned> ParseScopes(std::string_view text, std::string* why);
// The bits as the stored text, in the order read, submit, admin.
std::string ScopesText(unsigned scopes);

// A token's name: 1 to 64 of A-Z a-z 0-9 . _ -
bool TokenNameAcceptable(std::string_view name);

// 32 bytes from the system's CSPRNG in URL-safe base64 without padding (43 characters); empty when the
// generator failed.
std::string NewSecretText();
// Lower-case hexadecimal SHA-256 of the text.
std::string Sha256Hex(std::string_view text);

struct TokenRecord {
    std::string name;
    unsigned scopes = 0;
    int64_t createdMs = 0;
    int64_t expiresMs = 0;   // 0: never
    int64_t lastUsedMs = 0;  // 0: never used
    int64_t revokedMs = 0;   // 0: not revoked
    std::string webhookUrl;  // "" : none
    std::string webhookSecret;
};

enum class TokenState { Valid, Revoked, Expired, Unknown };

struct NewToken {
    std::string name;
    unsigned scopes = 0;
    int expiresDays = 0;  // 0: never
    std::string webhookUrl;
};

// What `token add` prints once.
struct IssuedToken {
    std::string token;
    std::string webhookSecret;  // empty without a webhook
};

enum class RevokeOutcome { Revoked, AlreadyRevoked, Unknown };

class TokenStore {
  public:
    virtual ~TokenStore() = default;
    // Stores a token by its digest. False with *error (a name in use, the database refused).
    [[nodiscard]] virtual bool Add(const NewToken& token, const std::string& sha256,
                                   const std::string& webhookSecret, std::string* error) = 0;
    // Every token, by name.
    [[nodiscard]] virtual bool List(std::vector<TokenRecord>* tokens, std::string* error) = 0;
    [[nodiscard]] virtual bool Revoke(const std::string& name, RevokeOutcome* outcome,
                                      std::string* error) = 0;
    // The token whose text has this digest and whether it may be used now (the database's clock judges
    // the expiry); a valid token's last use is noted. False only when the database failed.
    [[nodiscard]] virtual bool Check(const std::string& sha256, TokenState* state, TokenRecord* record,
                                     std::string* error) = 0;
    // Notes that a token submitted a sample (for its webhook); a second note changes nothing.
    [[nodiscard]] virtual bool NoteSubmission(const std::string& md5, const std::string& token,
                                              std::string* error) = 0;
};

// Opens the tokens of a queue ("sqlite:PATH" or a PostgreSQL address). The schema must be there (an
// SQLite file is made or upgraded as OpenSampleQueue does; PostgreSQL needs `sandock-queue QUEUE init`).
std::unique_ptr<TokenStore> OpenTokenStore(const std::string& queueText, std::string* error);

// Makes a token with a new text (and webhook secret where a webhook is given) and stores its digest.
[[nodiscard]] bool IssueToken(TokenStore& store, const NewToken& token, IssuedToken* issued,
                              std::string* error);

}  // namespace sandock::queue
