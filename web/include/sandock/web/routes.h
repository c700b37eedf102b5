// The API's routes in one table: the router matches requests against it and `GET /api/v1/openapi.json`
// is written from it, so the two cannot drift apart.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::web {

enum class RouteId {
    Health,
    Me,
    OpenApi,
    SubmitSample,
    SubmitUrl,
    Sample,
    Analyses,
    Analysis,
    AnalysisFile,
    AnalysisArchive,
    AnalysisMisp,
    AnalysisStix,
};

// What a request's body is.
enum class BodyKind { None, Multipart, Json };

struct QueryParam {
    const char* name;
    const char* description;
};

struct Route {
    RouteId id;
    const char* method;
    const char* pattern;  // "/api/v1/samples/{md5}": a {name} stands for one path segment
    unsigned scopes;      // scope bits any of which the token needs; 0: any valid token
    bool authenticated;   // false only for health
    BodyKind body;
    const char* summary;
    std::vector<QueryParam> query;
    std::vector<int> statuses;  // the answers besides errors of every route (401, 429, 500, 503)
};

const std::vector<Route>& Routes();

struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;  // the {name} segments, percent-decoded
    bool pathKnown = false;                     // some route has this path (another method: 405)
};

// The route for a method and a path (without the query). A segment that decodes to something holding
// "/" or NUL matches nothing.
Match MatchRoute(std::string_view method, std::string_view path);

// The OpenAPI 3.1 document of every route.
std::string OpenApiDocument();

}  // namespace sandock::web
