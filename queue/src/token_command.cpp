/*
 * Runs the token subcommand of sandock-queue. TokenCommand checks the shape of the arguments,
 * opens the queue's token store and hands it to Add, List or Revoke, which print results to out
 * and problems to err. Add validates its options and the name before IssueToken makes the token,
 * which is printed once together with any webhook secret. The exit status is 0 on success, 1 when
 * the store fails or a token is unknown, and 2 for bad arguments.
 */
#include "token_command.h"

#include <cerrno>
#include <cstdlib>

#include "sandock/queue/token_store.h"
#include "sandock/text.h"
#include "sandock/timefmt.h"

namespace sandock::queue {

namespace {

// 0 means unset and prints the given placeholder; other values are cut to whole seconds for
// FormatUtc.
std::string When(int64_t ms, const char* none) {
    if (ms == 0) return none;
    return FormatUtc("%yyyy-%mm-%ddT%hh:%ii:%ssZ", ms / 1000);
}

// Refuses empty text, trailing characters, overflow and anything outside 1..36500. The range is
// checked on the long before narrowing, so the int cast cannot truncate.
bool ParseDays(const std::string& text, int* days) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < 1 || v > 36500) return false;
    *days = static_cast<int>(v);
    return true;
}

// args[1] is the name, which exists because TokenCommand requires at least two arguments. Options
// start at index 2, and each needs a following value, or it is reported as incomplete.
int Add(TokenStore& store, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    NewToken token;
    token.name = args[1];
    bool scopesGiven = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        std::string why;
        if (a == "--scope" && hasValue) {
            auto scopes = ParseScopes(args[++i], &why);
            if (!scopes) {
                std::fprintf(err, "sandock-queue: %s\n", Printable(why).c_str());
                return 2;
            }
            // A later --scope replaces an earlier one.
            token.scopes = *scopes;
            scopesGiven = true;
        } else if (a == "--expires" && hasValue) {
            if (!ParseDays(args[++i], &token.expiresDays)) {
                std::fprintf(err, "sandock-queue: --expires needs a number of days from 1 to 36500\n");
                return 2;
            }
        } else if (a == "--webhook" && hasValue) {
            token.webhookUrl = args[++i];
            if (!(token.webhookUrl.starts_with("https://") || token.webhookUrl.starts_with("http://")) ||
                token.webhookUrl.size() > 2048 || Printable(token.webhookUrl) != token.webhookUrl) {
                std::fprintf(err, "sandock-queue: --webhook needs an http:// or https:// address\n");
                return 2;
            }
        } else {
            std::fprintf(err, "sandock-queue: unknown or incomplete option %s\nUsage: sandock-queue QUEUE %s",
                         Printable(a).c_str(), kTokenUsage);
            return 2;
        }
    }
    if (!scopesGiven) {
        std::fprintf(err, "sandock-queue: token add needs --scope\n");
        return 2;
    }
    // The name is checked only after the options, so an option error is reported first.
    if (!TokenNameAcceptable(token.name)) {
        std::fprintf(err, "sandock-queue: a token's name is 1 to 64 of A-Z a-z 0-9 . _ -\n");
        return 2;
    }
    IssuedToken issued;
    std::string error;
    if (!IssueToken(store, token, &issued, &error)) {
        std::fprintf(err, "sandock-queue: the token %s was not made: %s\n", token.name.c_str(),
                     Printable(error).c_str());
        return 1;
    }
    std::fprintf(out, "token %s (%s): %s\n", token.name.c_str(), ScopesText(token.scopes).c_str(),
                 issued.token.c_str());
    // The secret line appears only when IssueToken returned a secret.
    if (!issued.webhookSecret.empty())
        std::fprintf(out, "webhook secret: %s\n", issued.webhookSecret.c_str());
    std::fprintf(out, "Shown this once: only its SHA-256 is stored.\n");
    return 0;
}

int List(TokenStore& store, std::FILE* out, std::FILE* err) {
    std::vector<TokenRecord> tokens;
    std::string error;
    if (!store.List(&tokens, &error)) {
        std::fprintf(err, "sandock-queue: the tokens cannot be read: %s\n", Printable(error).c_str());
        return 1;
    }
    // Header and rows share one format so the columns line up; a longer value pushes later columns
    // right.
    std::fprintf(out, "%-24s %-18s %-20s %-20s %-20s %s\n", "NAME", "SCOPES", "CREATED", "EXPIRES",
                 "LAST USED", "STATE");
    for (const TokenRecord& t : tokens) {
        // The revoked text is a temporary that lives until fprintf returns; a revokedMs of 0 shows
        // as active.
        std::fprintf(out, "%-24s %-18s %-20s %-20s %-20s %s\n", Printable(t.name).c_str(),
                     ScopesText(t.scopes).c_str(), When(t.createdMs, "-").c_str(),
                     When(t.expiresMs, "never").c_str(), When(t.lastUsedMs, "never").c_str(),
                     t.revokedMs ? ("revoked " + When(t.revokedMs, "")).c_str() : "active");
    }
    return 0;
}

// An earlier revocation still exits 0; only an unknown name or a store failure gives 1.
int Revoke(TokenStore& store, const std::string& name, std::FILE* out, std::FILE* err) {
    RevokeOutcome outcome;
    std::string error;
    if (!store.Revoke(name, &outcome, &error)) {
        std::fprintf(err, "sandock-queue: the token %s was not revoked: %s\n", Printable(name).c_str(),
                     Printable(error).c_str());
        return 1;
    }
    switch (outcome) {
        case RevokeOutcome::Revoked:
            std::fprintf(out, "revoked: %s\n", Printable(name).c_str());
            return 0;
        case RevokeOutcome::AlreadyRevoked:
            std::fprintf(out, "revoked earlier: %s\n", Printable(name).c_str());
            return 0;
        case RevokeOutcome::Unknown:
            break;
    }
    std::fprintf(err, "sandock-queue: no token named %s\n", Printable(name).c_str());
    return 1;
}

}  // namespace

int TokenCommand(const std::string& queueText, const std::vector<std::string>& args, std::FILE* out,
                 std::FILE* err) {
    // list takes no further argument, revoke exactly one name, and add a name followed by options.
    const bool add = args.size() >= 2 && args[0] == "add";
    const bool list = args.size() == 1 && args[0] == "list";
    const bool revoke = args.size() == 2 && args[0] == "revoke";
    if (!add && !list && !revoke) {
        std::fprintf(err, "Usage: sandock-queue QUEUE %s", kTokenUsage);
        return 2;
    }
    std::string error;
    // The store is opened before Add checks its options, so a bad option is reported only once the
    // tokens can be opened.
    std::unique_ptr<TokenStore> store = OpenTokenStore(queueText, &error);
    if (!store) {
        std::fprintf(err, "sandock-queue: the queue's tokens cannot be used: %s\n", Printable(error).c_str());
        return 1;
    }
    if (add) return Add(*store, args, out, err);
    if (list) return List(*store, out, err);
    return Revoke(*store, args[1], out, err);
}

}  // namespace sandock::queue
