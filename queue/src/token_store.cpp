/*
 * Builds and checks the parts of an API token, and opens the token or sample store that a queue
 * address names. ParseScopes and ScopesText convert between a comma list and the bit set defined
 * by kScopeNames. IssueToken checks the name and scopes, draws secrets with NewSecretText and
 * passes only the token's Sha256Hex digest to the store's Add, while the caller receives the token
 * itself. OpenTokenStore and OpenSampleView choose the SQLite or PostgreSQL backend by the same
 * address test.
 */
#include "sandock/queue/token_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "sandock/queue/connection.h"
#include "sandock/queue/sample_view.h"

namespace sandock::queue {

std::unique_ptr<TokenStore> OpenSqliteTokenStore(const std::string& path, std::string* error);
std::unique_ptr<SampleView> OpenSqliteSampleView(const std::string& path, std::string* error);
std::unique_ptr<TokenStore> OpenPostgresqlTokenStore(const std::string& uri, std::string* error);
std::unique_ptr<SampleView> OpenPostgresqlSampleView(const std::string& uri, std::string* error);

namespace {

// The order of this table sets the order ScopesText writes, whatever order the scopes were given
// in.
constexpr std::array<std::pair<std::string_view, unsigned>, 3> kScopeNames{
    {{"read", kScopeRead}, {"submit", kScopeSubmit}, {"admin", kScopeAdmin}}};

constexpr std::string_view kSqliteScheme = "sqlite:";

}  // namespace

// Splits at each comma, so "read,admin" yields kScopeRead|kScopeAdmin, while an empty text or a
// trailing comma produces an empty word, which is refused as an unknown scope; why must point to a
// string.
std::optional<unsigned> ParseScopes(std::string_view text, std::string* why) {
    unsigned scopes = 0;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        unsigned bit = 0;
        for (const auto& [name, value] : kScopeNames)
            if (word == name) bit = value;
        if (bit == 0) {
            *why = "unknown scope \"" + std::string(word) + "\" (read, submit, admin)";
            return std::nullopt;
        }
        // A repeat such as "read,read" is refused, not merged.
        if (scopes & bit) {
            *why = "the scope " + std::string(word) + " is named twice";
            return std::nullopt;
        }
        scopes |= bit;
        if (comma == std::string_view::npos) return scopes;
        text.remove_prefix(comma + 1);
    }
}

// Bits with no entry in kScopeNames are dropped, and 0 gives an empty text.
std::string ScopesText(unsigned scopes) {
    std::string text;
    for (const auto& [name, value] : kScopeNames)
        if (scopes & value) text += (text.empty() ? "" : ",") + std::string(name);
    return text;
}

bool TokenNameAcceptable(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// 32 random bytes encode to 44 base64 characters with one '=' of padding, held in a 45-byte buffer
// with room for the terminator; with the padding stripped and '+' and '/' mapped to '-' and '_',
// the secret is 43 URL-safe characters. An empty result means RAND_bytes failed.
std::string NewSecretText() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
    unsigned char encoded[4 * ((sizeof bytes + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
    std::string text(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// A SHA-256 digest is 32 bytes, so the result is 64 lowercase hex characters; it is empty if the
// digest fails.
std::string Sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

bool IssueToken(TokenStore& store, const NewToken& token, IssuedToken* issued, std::string* error) {
    if (!TokenNameAcceptable(token.name)) {
        *error = "a token's name is 1 to 64 of A-Z a-z 0-9 . _ -";
        return false;
    }
    if (token.scopes == 0) {
        *error = "a token needs at least one scope";
        return false;
    }
    IssuedToken made;
    made.token = NewSecretText();
    // A webhook secret is drawn only when a webhook URL is set, so a failed draw counts only in
    // that case.
    if (!token.webhookUrl.empty()) made.webhookSecret = NewSecretText();
    if (made.token.empty() || (!token.webhookUrl.empty() && made.webhookSecret.empty())) {
        *error = "the random generator failed";
        return false;
    }
    // The store receives the digest of the token and the webhook secret as it is; issued is
    // written only after Add succeeds, so on any failure it is left unchanged.
    if (!store.Add(token, Sha256Hex(made.token), made.webhookSecret, error)) return false;
    *issued = std::move(made);
    return true;
}

std::unique_ptr<TokenStore> OpenTokenStore(const std::string& queueText, std::string* error) {
    // The "sqlite:" prefix is removed before the rest is used as a path, e.g. "sqlite:/var/q.db"
    // opens "/var/q.db".
    if (queueText.starts_with(kSqliteScheme))
        return OpenSqliteTokenStore(queueText.substr(kSqliteScheme.size()), error);
    if (IsPostgresqlUri(queueText)) return OpenPostgresqlTokenStore(queueText, error);
    *error = "not a queue address (sqlite:PATH or postgresql://...)";
    return nullptr;
}

std::unique_ptr<SampleView> OpenSampleView(const std::string& queueText, std::string* error) {
    if (queueText.starts_with(kSqliteScheme))
        return OpenSqliteSampleView(queueText.substr(kSqliteScheme.size()), error);
    if (IsPostgresqlUri(queueText)) return OpenPostgresqlSampleView(queueText, error);
    *error = "not a queue address (sqlite:PATH or postgresql://...)";
    return nullptr;
}

}  // namespace sandock::queue
