/*
 * Defines the fixed table of API routes, matches a request's method and path against it, and
 * renders the same table as an OpenAPI 3.1 document. MatchRoute splits the request path and each
 * route pattern into segments. It compares literal segments exactly and percent-decodes each
 * placeholder segment into a named parameter. OpenApiDocument walks the same table in order, takes
 * path parameters from the braces in each pattern, and adds the shared error statuses. Because
 * both functions read one static table, a route added there is matched and documented together.
 */
#include "sandock/web/routes.h"

#include <nlohmann/json.hpp>

#include "sandock/queue/token_store.h"

namespace sandock::web {

namespace {

using queue::kScopeAdmin;
using queue::kScopeRead;
using queue::kScopeSubmit;

// Gives the value of one hex digit in either case, or -1 so the caller can reject the escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two characters after it; for "ab%4" (size 4, i = 2), i + 2 = 4 reaches the
        // end, so the whole segment is rejected.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Builds the byte from the two nibbles: "%41" gives 4 * 16 + 1 = 65, which is 'A'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // This check runs after decoding, so "%2F" or "%00" cannot put a '/' or NUL byte into a
    // parameter such as a file name, and the value stays one segment.
    if (out.find('/') != std::string::npos || out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// Splits on '/' after dropping one leading slash, so "/api/v1/health" gives ["api", "v1",
// "health"]. A trailing slash adds empty segments, so the count differs from any pattern's and the
// path matches no route. The views point into the caller's string, so that string must outlive
// them.
std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        if (path.front() == '/') path.remove_prefix(1);
        const size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash);
        if (path == "/") parts.emplace_back();
    }
    return parts;
}

}  // namespace

// Built once on the first call as a function-local static. Scopes of 0 mean any valid token will
// do, and the authenticated flag decides whether a token is needed at all.
const std::vector<Route>& Routes() {
    static const std::vector<Route> routes{
        {RouteId::Health,
         "GET",
         "/api/v1/health",
         0,
         false,
         BodyKind::None,
         "Whether the server and its queue answer",
         {},
         {200, 503}},
        {RouteId::Me,
         "GET",
         "/api/v1/me",
         0,
         true,
         BodyKind::None,
         "The token's name, scopes, expiry, rate limit and what is left of it",
         {},
         {200}},
        {RouteId::OpenApi,
         "GET",
         "/api/v1/openapi.json",
         0,
         true,
         BodyKind::None,
         "This description of every route",
         {},
         {200}},
        {RouteId::SubmitSample,
         "POST",
         "/api/v1/samples",
         kScopeSubmit,
         true,
         BodyKind::Multipart,
         "Submits a sample file (multipart/form-data field \"file\", optional \"priority\")",
         {},
         {200, 201, 400, 403, 413, 415}},
        {RouteId::SubmitUrl,
         "POST",
         "/api/v1/urls",
         kScopeSubmit,
         true,
         BodyKind::Json,
         "Submits a web address ({\"url\": ...}) as a sample of the web-address sample type",
         {},
         {200, 201, 400, 403, 413, 415}},
        {RouteId::Sample,
         "GET",
         "/api/v1/samples/{md5}",
         kScopeRead,
         true,
         BodyKind::None,
         "A sample's state per sample-type: queued, typing, claimed (host, age), done, failed (reason)",
         {},
         {200, 400, 403, 404}},
        {RouteId::Analyses,
         "GET",
         "/api/v1/analyses",
         kScopeRead,
         true,
         BodyKind::None,
         "Analyses newest first, a page at a time",
         {{"state", "queued, claimed, done or failed"},
          {"since", "only analyses queued at or after this time (ms since 1970)"},
          {"limit", "analyses per page, 1 to 1000 (default 100)"},
          {"cursor", "the next_cursor of the previous page"}},
         {200, 400, 403}},
        {RouteId::Analysis,
         "GET",
         "/api/v1/analyses/{md5}/{type}",
         kScopeRead,
         true,
         BodyKind::None,
         "The analysis's entry of sandock-report's JSON and its file list",
         {},
         {200, 400, 403, 404}},
        {RouteId::AnalysisFile,
         "GET",
         "/api/v1/analyses/{md5}/{type}/files/{name}",
         kScopeRead,
         true,
         BodyKind::None,
         "One result file (the sample's own copy needs the admin scope)",
         {},
         {200, 400, 403, 404}},
        {RouteId::AnalysisArchive,
         "GET",
         "/api/v1/analyses/{md5}/{type}/archive",
         kScopeAdmin,
         true,
         BodyKind::None,
         "The analysis's archive (it holds the live sample: admin scope)",
         {},
         {200, 400, 403, 404}},
        {RouteId::AnalysisMisp,
         "GET",
         "/api/v1/analyses/{md5}/{type}/misp.json",
         kScopeRead,
         true,
         BodyKind::None,
         "The analysis as one MISP event (as sandock-report --misp writes it)",
         {},
         {200, 400, 403, 404}},
        {RouteId::AnalysisStix,
         "GET",
         "/api/v1/analyses/{md5}/{type}/stix.json",
         kScopeRead,
         true,
         BodyKind::None,
         "The analysis as one STIX 2.1 bundle (as sandock-report --stix writes it)",
         {},
         {200, 400, 403, 404}},
    };
    return routes;
}

Match MatchRoute(std::string_view method, std::string_view path) {
    Match match;
    const std::vector<std::string_view> have = Segments(path);
    for (const Route& route : Routes()) {
        const std::vector<std::string_view> want = Segments(route.pattern);
        // A different segment count can never fit, so the segment-by-segment comparison is
        // skipped.
        if (want.size() != have.size()) continue;
        std::map<std::string, std::string> params;
        bool fits = true;
        for (size_t i = 0; i < want.size() && fits; ++i) {
            if (want[i].starts_with('{')) {
                std::optional<std::string> value = PercentDecode(have[i]);
                // A placeholder fits only if it decodes and is not empty, so a bad escape or "//"
                // in that position makes the route fail.
                fits = value && !value->empty();
                // The parameter's name is the pattern segment without its braces, so "{md5}"
                // stores under "md5".
                if (fits) params[std::string(want[i].substr(1, want[i].size() - 2))] = *value;
            } else {
                fits = want[i] == have[i];
            }
        }
        if (!fits) continue;
        // This flag is set even when the method differs, so POST /api/v1/health returns no route
        // but pathKnown true. That lets a caller tell a wrong method from an unknown path.
        match.pathKnown = true;
        // Routes are tried in table order, and the first one with a fitting path and the same
        // method wins.
        if (method == route.method) {
            match.route = &route;
            match.params = std::move(params);
            return match;
        }
    }
    return match;
}

std::string OpenApiDocument() {
    using Json = nlohmann::ordered_json;
    Json doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", "Sandock API"}, {"version", "1"}};
    doc["components"]["securitySchemes"]["bearer"] = {{"type", "http"}, {"scheme", "bearer"}};
    Json error;
    error["type"] = "object";
    error["properties"]["code"]["type"] = "string";
    error["properties"]["message"]["type"] = "string";
    doc["components"]["schemas"]["Error"]["type"] = "object";
    doc["components"]["schemas"]["Error"]["properties"]["error"] = error;
    Json paths = Json::object();
    for (const Route& route : Routes()) {
        Json op;
        // Gives, for example, "GET /api/v1/health".
        op["operationId"] = std::string(route.method) + " " + route.pattern;
        op["summary"] = route.summary;
        if (route.authenticated) {
            // One security requirement naming the bearer scheme with no OAuth scopes. The empty
            // array on the else branch marks the route as open.
            op["security"] = Json::array({{{"bearer", Json::array()}}});
            std::string scopes = queue::ScopesText(route.scopes);
            // ScopesText of 0 is expected to be empty, so routes like /me and /openapi.json are
            // documented with "any".
            op["x-sandock-scopes"] = scopes.empty() ? "any" : scopes;
        } else {
            op["security"] = Json::array();
        }
        Json parameters = Json::array();
        std::string_view pattern = route.pattern;
        // Reads each "{...}" in order, so "/api/v1/analyses/{md5}/{type}" yields the path
        // parameters md5 and type.
        for (size_t at = pattern.find('{'); at != std::string_view::npos; at = pattern.find('{', at + 1)) {
            const size_t end = pattern.find('}', at);
            parameters.push_back({{"name", std::string(pattern.substr(at + 1, end - at - 1))},
                                  {"in", "path"},
                                  {"required", true},
                                  {"schema", {{"type", "string"}}}});
        }
        for (const QueryParam& q : route.query)
            parameters.push_back({{"name", q.name},
                                  {"in", "query"},
                                  {"required", false},
                                  {"description", q.description},
                                  {"schema", {{"type", "string"}}}});
        if (!parameters.empty()) op["parameters"] = parameters;
        if (route.body != BodyKind::None) {
            const bool multipart = route.body == BodyKind::Multipart;
            Json schema;
            schema["type"] = "object";
            if (multipart) {
                schema["properties"]["file"] = {{"type", "string"}, {"format", "binary"}};
                schema["required"] = Json::array({"file"});
            } else {
                schema["properties"]["url"] = {{"type", "string"}};
                schema["required"] = Json::array({"url"});
            }
            // Priority is documented for both multipart and JSON bodies.
            schema["properties"]["priority"] = {{"type", "integer"}};
            op["requestBody"]["required"] = true;
            op["requestBody"]["content"][multipart ? "multipart/form-data" : "application/json"]["schema"] =
                schema;
        }
        Json responses = Json::object();
        std::vector<int> statuses = route.statuses;
        // Authenticated routes can also fail with 401 or 429. Every route gets 500 and 503
        // appended.
        if (route.authenticated) statuses.insert(statuses.end(), {401, 429});
        statuses.insert(statuses.end(), {500, 503});
        for (int status : statuses) {
            const std::string key = std::to_string(status);
            // The first occurrence of a status wins, so Health's own 503 and the appended 503
            // produce one entry.
            if (responses.contains(key)) continue;
            // Statuses below 300 get a plain description with no body schema. Every error status
            // points at the shared Error schema.
            if (status < 300)
                responses[key] = {{"description", status == 201 ? "Created" : "OK"}};
            else {
                responses[key]["description"] = "Error";
                responses[key]["content"]["application/json"]["schema"]["$ref"] =
                    "#/components/schemas/Error";
            }
        }
        op["responses"] = responses;
        std::string method = route.method;
        // Lowercases by ASCII offset, which works only on uppercase letters: "GET" becomes "get",
        // as OpenAPI path items require.
        for (char& c : method) c = static_cast<char>(c - 'A' + 'a');
        // Keyed by pattern, so routes that share a pattern with different methods land under one
        // path item.
        paths[route.pattern][method] = op;
    }
    doc["paths"] = paths;
    // ordered_json keeps insertion order, so keys appear as built and routes appear in table
    // order, indented by two spaces.
    return doc.dump(2);
}

}  // namespace sandock::web
