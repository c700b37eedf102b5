// The report's two forms. Every text that came from the guest (file names, finding texts, addresses,
// log lines) is escaped; addresses become links only with a known harmless scheme; the page allows
// no remote loads and runs only its own script, named by its hash in the Content-Security-Policy.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "report.h"
#include "sandock/exchange.h"
#include "sandock/text.h"
#include "sandock/timefmt.h"

namespace sandock::report {
namespace {

// Findings of an open group written into the page itself; the rest waits in the data block.
constexpr std::size_t kInlineFindings = 20;

// Inserted into the page byte for byte as it stands, because its SHA-256 is the only style the
// Content-Security-Policy allows; the hash is computed from this same constant, so an edit here
// changes it too. The lvl-a, lvl-w and lvl-i classes and the data-level values match the keys
// RenderSample writes.
constexpr std::string_view kStyle = R"css(
:root{--a:#b3261e;--w:#a15c00;--i:#33629b;--o:#5f6368;--bg:#f6f7f9;--fg:#1f2328;--card:#fff;--line:#d8dce1}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;background:var(--bg);color:var(--fg)}
header,main,nav{max-width:1200px;margin:0 auto;padding:0 16px}
header{padding-top:16px}
h1{font-size:1.5em;margin:0 0 8px}
h2{font-size:1.05em;margin:0 0 6px;display:flex;flex-wrap:wrap;gap:8px;align-items:center}
code,pre,.mono{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:.92em}
.run{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:0 0 12px}
.run dt{color:var(--o)}.run dd{margin:0;overflow-wrap:anywhere}
.counts{display:flex;flex-wrap:wrap;gap:8px;margin:0 0 12px;padding:0;list-style:none}
.counts li{background:var(--card);border:1px solid var(--line);border-radius:6px;padding:6px 12px;min-width:120px}
.counts b{display:block;font-size:1.4em}
.counts .lvl-a b{color:var(--a)}.counts .lvl-w b{color:var(--w)}.counts .lvl-i b{color:var(--i)}
nav{position:sticky;top:0;z-index:1;background:var(--bg);padding-top:8px;padding-bottom:8px;display:flex;flex-wrap:wrap;gap:8px 16px;align-items:center;border-bottom:1px solid var(--line)}
nav input[type=search]{flex:1 1 260px;font:inherit;padding:6px 10px;border:1px solid var(--line);border-radius:6px}
#shown{color:var(--o)}
main{padding-top:12px;padding-bottom:32px}
.sample{content-visibility:auto;contain-intrinsic-size:auto 420px;background:var(--card);border:1px solid var(--line);border-left:6px solid var(--o);border-radius:6px;padding:12px 14px;margin:0 0 12px}
.sample[data-level=a]{border-left-color:var(--a)}.sample[data-level=w]{border-left-color:var(--w)}.sample[data-level=i]{border-left-color:var(--i)}
.badge{color:#fff;border-radius:4px;padding:1px 8px;font-size:.85em;font-weight:600;background:var(--o)}
.badge.lvl-a{background:var(--a)}.badge.lvl-w{background:var(--w)}.badge.lvl-i{background:var(--i)}
.md5{overflow-wrap:anywhere}
.meta{display:grid;grid-template-columns:max-content 1fr;gap:0 12px;margin:0 0 8px}
.meta dt{color:var(--o)}.meta dd{margin:0;overflow-wrap:anywhere}
.cols{display:flex;gap:16px;align-items:flex-start}
.shots{flex:0 0 auto;display:flex;flex-direction:column;gap:6px}
.shots img{display:block;width:320px;max-width:100%;height:auto;border:1px solid var(--line);background:#eee}
.findings{flex:1 1 auto;min-width:0}
.group{margin:0 0 6px}
.group summary{font-weight:600;cursor:pointer}
.group.lvl-a summary{color:var(--a)}.group.lvl-w summary{color:var(--w)}.group.lvl-i summary{color:var(--i)}
.group ul{margin:4px 0 0;padding-left:20px}
.group li{overflow-wrap:anywhere;white-space:pre-wrap}
.group.lvl-a li::marker{color:var(--a)}.group.lvl-w li::marker{color:var(--w)}.group.lvl-i li::marker{color:var(--i)}
.none{color:var(--o);margin:0 0 6px}
button.more{font:inherit;font-size:.9em;margin:4px 0 0 20px;padding:2px 10px;border:1px solid var(--line);border-radius:4px;background:var(--bg);cursor:pointer}
.files{margin:6px 0 0;padding:0;list-style:none;display:flex;flex-wrap:wrap;gap:4px 14px}
.files li{overflow-wrap:anywhere}.files small{color:var(--o)}
.omitted{color:var(--o);margin:4px 0 6px;overflow-wrap:anywhere}
.files .why{color:var(--o);font-size:.85em}
details.log pre{max-height:300px;overflow:auto;background:var(--bg);padding:8px;white-space:pre-wrap;overflow-wrap:anywhere}
a{color:#0b57d0}
@media (max-width:700px){body{font-size:14px}.cols{flex-direction:column}.shots img{width:100%}.run,.meta{grid-template-columns:1fr}.run dt,.meta dt{margin-top:4px}}
)css";

// Also allowed only by its hash. It parses the data block once, on first need. A closed group gets
// its deferred lines when first opened, an open group only through its "more" button, and
// data-filled keeps a group from being filled twice. Filtering matches every word against each
// sample's text plus its deferred lines, built once when a filter is first typed. The filter and
// the serious box are kept in the address's fragment (filter=...&serious) and restored on load,
// where apply(true) leaves the fragment untouched.
constexpr std::string_view kScript = R"js(
(function () {
  var box = document.getElementById('filter'), only = document.getElementById('serious');
  var shown = document.getElementById('shown');
  var samples = Array.prototype.slice.call(document.querySelectorAll('section.sample'));
  var texts = null, data = null;
  // Findings not written into the page: by sample index, then by level key, as [text, plug-in].
  function deferred(section) {
    if (data === null) {
      try { data = JSON.parse(document.getElementById('findings-data').textContent); } catch (e) { data = {}; }
    }
    return data[section.getAttribute('data-i')] || {};
  }
  function fill(group) {
    if (group.hasAttribute('data-filled')) return;
    group.setAttribute('data-filled', '');
    var items = deferred(group.closest('section'))[group.className.replace(/.*lvl-/, '')] || [];
    var list = group.querySelector('ul'), frag = document.createDocumentFragment();
    items.forEach(function (it) {
      var li = document.createElement('li');
      li.textContent = it[0];
      li.title = it[1];
      frag.appendChild(li);
    });
    list.appendChild(frag);
    var button = group.querySelector('button.more');
    if (button) button.remove();
  }
  document.addEventListener('toggle', function (e) {
    var d = e.target;
    if (d.open && d.classList.contains('group') && !d.querySelector('button.more')) fill(d);
  }, true);
  document.addEventListener('click', function (e) {
    if (e.target.classList && e.target.classList.contains('more')) fill(e.target.closest('details'));
  });
  function searchText(s) {
    var t = s.textContent, more = deferred(s);
    for (var k in more) more[k].forEach(function (it) { t += '\n' + it[0]; });
    return t.toLowerCase();
  }
  function apply(keepHash) {
    var words = box.value.toLowerCase().split(/\s+/).filter(Boolean), serious = only.checked, n = 0;
    if (words.length && !texts) texts = samples.map(searchText);
    for (var i = 0; i < samples.length; i++) {
      var ok = !serious || samples[i].getAttribute('data-level') === 'a';
      for (var j = 0; ok && j < words.length; j++) if (texts[i].indexOf(words[j]) < 0) ok = false;
      samples[i].hidden = !ok;
      if (ok) n++;
    }
    shown.textContent = n + ' of ' + samples.length + ' samples shown';
    if (keepHash) return;
    var h = [];
    if (box.value) h.push('filter=' + encodeURIComponent(box.value));
    if (serious) h.push('serious');
    try { history.replaceState(null, '', h.length ? '#' + h.join('&') : location.pathname + location.search); } catch (e) {}
  }
  location.hash.replace(/^#/, '').split('&').forEach(function (p) {
    if (p === 'serious') only.checked = true;
    else if (p.indexOf('filter=') === 0) { try { box.value = decodeURIComponent(p.slice(7)); } catch (e) {} }
  });
  box.addEventListener('input', function () { apply(false); });
  only.addEventListener('change', function () { apply(false); });
  apply(true);
  document.documentElement.setAttribute('data-ready', String(Math.round(performance.now())));
})();
)js";

// The CSP source expression for a text is its SHA-256 in base64. The 32 digest bytes need 4 * 11 =
// 44 characters, and EVP_EncodeBlock adds a terminating NUL, hence 45 bytes.
std::string CspHash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Binary units with one decimal from 1024 bytes up; negative sizes show "?". Example: 1023 gives
// "1023 B", 1536 gives "1.5 KB" and 3145728 gives "3.0 MB"; larger sizes stay in MB.
std::string SizeText(int64_t size) {
    if (size < 0) return "?";
    char buf[32];
    if (size < 1024) {
        snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(size));
    } else if (size < 1024 * 1024) {
        snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(size) / 1024);
    } else {
        snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(size) / (1024 * 1024));
    }
    return buf;
}

// The part of a file name after the sample's prefix and "++": short link texts.
std::string ShortName(const Sample& s, const std::string& name) {
    // The name stays whole unless it is strictly longer than the prefix part and starts with it,
    // so a link text is never empty.
    const std::string head = exchange::ResultName(s.prefix, "");
    return name.starts_with(head) && name.size() > head.size() ? name.substr(head.size()) : name;
}

void Text(std::string& out, std::string_view text) {
    out += HtmlEscape(text);
}

// Only for hrefs from EncodePath or passed by IsSafeUrl: the href is escaped as an attribute, but
// its scheme is not checked. A new tab opens with noopener and noreferrer, so the opened page gets
// no handle to this one and no referrer.
void Link(std::string& out, const std::string& href, std::string_view text, bool newTab) {
    out += "<a href=\"";
    out += HtmlEscape(href);
    out += newTab ? "\" target=\"_blank\" rel=\"noopener noreferrer\">" : "\">";
    Text(out, text);
    out += "</a>";
}

// The title is written unescaped, so it must be a literal of this file; only the value is escaped.
void MetaRow(std::string& out, std::string_view title, std::string_view value) {
    out += "<dt>";
    out += title;
    out += "</dt><dd>";
    Text(out, value);
    out += "</dd>";
}

// The findings of a sample that wait in the page's data block, by level key: closed groups entirely,
// open groups beyond their first kInlineFindings.
nlohmann::json Deferred(const Sample& s) {
    // Must keep the same level order, open rule, inline count and keys as RenderSample, or
    // findings show twice or not at all. Example: with 25 serious findings, the page holds the
    // first 20 and the last 5 go under the serious key here; 3 information findings all land here,
    // since their group starts closed.
    nlohmann::json deferred = nlohmann::json::object();
    for (Level level : {Level::kSerious, Level::kNoteworthy, Level::kInformation, Level::kOther}) {
        bool open = level == Level::kSerious || level == Level::kNoteworthy;
        std::size_t inline_ = open ? kInlineFindings : 0, shown = 0;
        nlohmann::json rest = nlohmann::json::array();
        for (const auto& f : s.findings) {
            // shown counts every finding of the level, so the test fails for the first inline_ and
            // holds for the rest, the exact complement of RenderSample's shown++ < inline_.
            if (f.level == level && shown++ >= inline_) rest.push_back({f.text, f.plugin});
        }
        if (!rest.empty()) deferred[level == Level::kOther ? "o" : LevelKey(level)] = std::move(rest);
    }
    return deferred;
}

// data-i is the sample's index in run.samples, which is also its key in the page's data block; the
// script looks deferred findings up by it.
void RenderSample(std::string& out, const Sample& s, std::size_t index, const std::string& linkBase,
                  const std::string& resultsDir) {
    out += "<section class=\"sample\" id=\"s-";
    Text(out, s.prefix);
    out += "\" data-i=\"" + std::to_string(index) + "\" data-level=\"";
    out += LevelKey(s.highest);
    out += "\"><h2><span class=\"badge lvl-";
    out += LevelKey(s.highest);
    out += "\">";
    // Without findings and without its monitoring results a sample is not clean: it was not watched.
    const bool unwatched = s.highest == Level::kNone && !s.missingResults.empty();
    out += unwatched ? "Not monitored" : LevelTitle(s.highest);
    out += "</span><code class=\"md5\">";
    Text(out, s.md5);
    out += "</code></h2><dl class=\"meta\">";
    MetaRow(out, "Sample type", s.type);
    if (!s.originalPath.empty()) {
        // With no "/" in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path is
        // shown.
        MetaRow(out, "Original name", s.originalPath.substr(s.originalPath.rfind('/') + 1));
    }
    if (!s.fileType.empty()) MetaRow(out, "File type", s.fileType);
    if (!s.host.empty()) MetaRow(out, "Host", s.host);
    for (const auto& e : s.elsewhere) MetaRow(out, "Stayed on its host", e);
    if (!s.address.empty()) {
        out += "<dt>URL</dt><dd class=\"mono\">";
        // Addresses come from the guest: only an http, https or ftp address becomes a link and any
        // other stays text, so a javascript: address never becomes a link.
        if (IsSafeUrl(s.address)) {
            Link(out, s.address, s.address, true);
        } else {
            Text(out, s.address);
        }
        out += "</dd>";
    }
    MetaRow(out, "Log time", IsoUtc(s.logTime));
    MetaRow(out, "Result prefix", s.prefix);
    if (!s.missingResults.empty()) {
        std::string names;
        for (const auto& name : s.missingResults) names += (names.empty() ? "" : ", ") + name;
        MetaRow(out, "Not monitored", "the guest sent no " + names);
    }
    out += "</dl><div class=\"cols\">";

    // The screenshot column opens at the first image and exists only when there is one; the fixed
    // width and height keep the layout from shifting while lazy images load.
    bool anyShot = false;
    for (const auto& f : s.files) {
        if (!f.image) continue;
        if (!anyShot) out += "<div class=\"shots\">";
        anyShot = true;
        // HtmlEscape changes nothing here, since EncodePath leaves only letters, digits, - _ . ~ /
        // + and %, but it keeps the rule that every attribute is escaped.
        std::string href = EncodePath(linkBase + f.name);
        out += "<a href=\"";
        out += HtmlEscape(href);
        out +=
            "\" target=\"_blank\" rel=\"noopener noreferrer\" title=\"Open full size\"><img loading=\"lazy\" "
            "decoding=\"async\" width=\"320\" height=\"240\" src=\"";
        out += HtmlEscape(href);
        out += "\" alt=\"";
        Text(out, ShortName(s, f.name));
        out += "\"></a>";
    }
    if (anyShot) out += "</div>";

    out += "<div class=\"findings\">";
    // This note stands alone: with no findings, the loop below writes no group.
    if (s.findings.empty()) out += "<p class=\"none\">The plug-ins reported nothing.</p>";
    for (Level level : {Level::kSerious, Level::kNoteworthy, Level::kInformation, Level::kOther}) {
        std::size_t n = 0;
        // A level without findings gets no group at all; n is the full count in the summary,
        // whether or not its lines are in the page.
        for (const auto& f : s.findings) n += f.level == level;
        if (n == 0) continue;
        bool open = level == Level::kSerious || level == Level::kNoteworthy;
        // Closed groups and long lists keep their lines in the data block; the page's script shows them
        // when the group is opened or "Show all" is pressed. A page of many samples stays light.
        std::size_t inline_ = open ? kInlineFindings : 0;
        const char* key = level == Level::kOther ? "o" : LevelKey(level);
        out += "<details class=\"group lvl-";
        out += key;
        // Serious and noteworthy groups start open. Information and other start closed with an
        // empty list, which the script fills when they are opened.
        out += open ? "\" open>" : "\">";
        out += "<summary>";
        out += LevelTitle(level);
        out += " (" + std::to_string(n) + ")</summary><ul>";
        std::size_t shown = 0;
        for (const auto& f : s.findings) {
            if (f.level != level) continue;
            // Only the first inline_ findings are written; the rest are in Deferred's output.
            // Example: 25 noteworthy findings put 20 here and a "Show all 25" button below.
            if (shown++ < inline_) {
                out += "<li title=\"";
                Text(out, f.plugin);
                out += "\">";
                Text(out, f.text);
                out += "</li>";
            }
        }
        out += "</ul>";
        // A closed group needs no button, because opening it fills it.
        if (open && n > inline_) {
            out += "<button type=\"button\" class=\"more\">Show all " + std::to_string(n) + "</button>";
        }
        out += "</details>";
    }
    // Per plug-in, the findings counted beyond the kKeptFindings that were kept, with the command
    // that lists them all.
    for (const auto& [plugin, more] : s.omitted) {
        out += "<p class=\"omitted\">" + std::to_string(more) + " more findings of ";
        Text(out, plugin);
        out += " were counted but not kept (the first " + std::to_string(kKeptFindings) +
               " are shown); all of them: <code>";
        Text(out, FullListCommand(resultsDir, s.md5));
        out += "</code></p>";
    }
    out += "<ul class=\"files\">";
    for (const auto& f : s.files) {
        out += "<li>";
        // Files marked active are named with their size but get no link.
        if (f.active) {
            // A page or picture with script of its own from the guest would run when opened from here.
            Text(out, ShortName(s, f.name));
            out += " <small>" + SizeText(f.size) +
                   "</small> <span class=\"why\">(not linked: a browser would run what it holds; open it "
                   "in a text viewer)</span></li>";
            continue;
        }
        Link(out, EncodePath(linkBase + f.name), ShortName(s, f.name), true);
        out += " <small>" + SizeText(f.size) + "</small></li>";
    }
    if (!s.archive.empty()) {
        out += "<li>";
        // The archive opens in the same tab, unlike the other links.
        Link(out, EncodePath(linkBase + s.archive), "archive .zip", false);
        out += "</li>";
    }
    out += "</ul>";
    // The agent log excerpt is escaped inside pre; "(start)" marks that only its beginning was
    // kept.
    if (!s.logExcerpt.empty()) {
        out += "<details class=\"log\"><summary>Agent log";
        if (s.logTruncated) out += " (start)";
        out += "</summary><pre>";
        Text(out, s.logExcerpt);
        out += "</pre></details>";
    }
    out += "</div></div></section>\n";
}

}  // namespace

// Escapes the five characters that matter in element text and in attributes quoted with either
// quote; a NUL byte becomes U+FFFD. All other bytes pass unchanged, including those that are not
// UTF-8. Example: a<"b" becomes a&lt;&quot;b&quot;.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\0':
                out += "&#65533;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool IsSafeUrl(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme = sandock::ToLowerAscii(url.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return false;
    if (url.substr(colon + 1, 2) != "//") return false;
    // Control characters are dropped or reinterpreted by browsers; such an address stays text.
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Percent-encodes each byte outside letters, digits and - _ . ~ / +, high bytes included, with
// upper-case hex digits. Example: "a b:c%" becomes "a%20b%3Ac%25"; "/" stays, so the folder
// structure of the path survives.
std::string EncodePath(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~' || c == '/' || c == '+') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // A first path segment with a ":" could read as a scheme; "%3A" above rules that out already.
    return out;
}

// Turns Unix seconds into UTC time in ISO 8601 form ending in Z, the form of every time in both
// reports.
std::string IsoUtc(int64_t unixSeconds) {
    return sandock::FormatUtc("%yyyy-%mm-%ddT%hh:%ii:%ssZ", unixSeconds);
}

// Builds the page in pieces and hands them to write. The head, header and filter bar go out with
// the first sample, each later sample on its own, then the data block a sample at a time, then the
// script. A write that returns false stops rendering at once with false.
bool RenderHtml(const Run& run, const std::string& linkBase, const Writer& write) {
    Counts c = CountFindings(run);
    std::string out;
    out.reserve(65536);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // default-src 'none' forbids every load not named here. Images may come only from the page's
    // own origin, and style and script only when their bytes hash to kStyle and kScript. base-uri
    // 'none' keeps a base element from redirecting relative links.
    out +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; "
        "style-src ";
    out += CspHash(kStyle);
    out += "; script-src ";
    out += CspHash(kScript);
    out += "; base-uri 'none'; form-action 'none'\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The referrer policy keeps the report's location out of requests made by following its links.
    out += "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Sandock report";
    if (!run.configuration.empty()) {
        out += " \xe2\x80\x93 ";
        Text(out, run.configuration);
    }
    out += "</title>\n<style>";
    out += kStyle;
    out += "</style></head>\n<body>\n<header><h1>Sandock report</h1><dl class=\"run\">";
    MetaRow(out, "Results folder", run.resultsDir);
    if (run.hasAnalysisFile) {
        MetaRow(out, "Configuration", run.configuration);
        MetaRow(out, "Run description", run.description);
        MetaRow(out, "Run started", IsoUtc(run.analysisTime));
    }
    if (!run.samples.empty()) {
        // The earliest and latest log times, by min and max over all samples, whatever their
        // order.
        int64_t first = run.samples[0].logTime, last = first;
        for (const auto& s : run.samples) {
            first = std::min(first, s.logTime);
            last = std::max(last, s.logTime);
        }
        MetaRow(out, "Analyses filed", IsoUtc(first) + " to " + IsoUtc(last));
    }
    std::string plugins;
    for (const auto& p : run.plugins) plugins += (plugins.empty() ? "" : ", ") + p;
    MetaRow(out, "Plug-ins", plugins.empty() ? "none available" : plugins);
    MetaRow(out, "Report written", IsoUtc(run.generated));
    out += "</dl><ul class=\"counts\">";
    // Writes one count box with id count-CLS; title and sub are literals or numbers here, so they
    // are not escaped.
    auto count = [&out](const char* cls, const char* title, int n, const std::string& sub) {
        out += "<li class=\"";
        out += cls;
        out += "\" id=\"count-";
        out += cls;
        out += "\"><b>" + std::to_string(n) + "</b>";
        out += title;
        if (!sub.empty()) out += " <small>(" + sub + ")</small>";
        out += "</li>";
    };
    count("samples", "samples", static_cast<int>(run.samples.size()), "");
    count("lvl-a", "serious", c.serious, "in " + std::to_string(c.samplesSerious) + " samples");
    count("lvl-w", "noteworthy", c.noteworthy, "");
    count("lvl-i", "information", c.information, "");
    out +=
        "</ul></header>\n<nav><input type=\"search\" id=\"filter\" placeholder=\"Filter: MD5, name, URL, "
        "finding text\" aria-label=\"Filter samples\"><label><input type=\"checkbox\" id=\"serious\"> "
        "serious only</label><span id=\"shown\"></span></nav>\n<main>\n";
    if (run.samples.empty()) out += "<p class=\"none\">No analysed samples in this folder.</p>";
    // Written a sample at a time: the page never has to fit into memory as a whole.
    for (std::size_t i = 0; i < run.samples.size(); ++i) {
        RenderSample(out, run.samples[i], i, linkBase, run.resultsDir);
        if (!write(out)) return false;
        out.clear();
    }
    // Data, not script: never run, and "<" written as \u003c so that no text can end the element.
    out += "</main>\n<script type=\"application/json\" id=\"findings-data\">{";
    bool any = false;
    for (std::size_t i = 0; i < run.samples.size(); ++i) {
        nlohmann::json deferred = Deferred(run.samples[i]);
        if (deferred.empty()) continue;
        // Keys are sample indexes, present only for samples with deferred findings, and a comma
        // goes before each but the first. Example: deferred findings in samples 0 and 2 give
        // {"0":{...},"2":{...}}.
        out += any ? ",\"" : "\"";
        any = true;
        out += std::to_string(i) + "\":";
        out += sandock::ReplaceAll(deferred.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                   "<", "\\u003c");
        if (!write(out)) return false;
        out.clear();
    }
    // The script comes after every section and the data block, so every element it looks up
    // already exists when it runs.
    out += "}</script>\n<script>";
    out += kScript;
    out += "</script>\n</body></html>\n";
    return write(out);
}

// The whole page in memory; this Writer never fails, so the streaming form's result is ignored.
std::string RenderHtml(const Run& run, const std::string& linkBase) {
    std::string page;
    (void)RenderHtml(run, linkBase, [&page](std::string_view piece) {
        page += piece;
        return true;  // into memory: cannot fail
    });
    return page;
}

// ordered_json keeps keys in insertion order, so every sample object has the same field order, and
// empty optional texts become null. The object is dumped with a two-space indent from column zero,
// which RenderJson shifts to its depth.
std::string SampleJson(const Run& run, const Sample& s) {
    using Json = nlohmann::ordered_json;
    Json j;
    j["md5"] = s.md5;
    j["prefix"] = s.prefix;
    j["machine"] = s.machine;
    j["type"] = s.type;
    j["original_path"] = s.originalPath.empty() ? Json(nullptr) : Json(s.originalPath);
    j["file_type"] = s.fileType.empty() ? Json(nullptr) : Json(s.fileType);
    j["address"] = s.address.empty() ? Json(nullptr) : Json(s.address);
    j["host"] = s.host.empty() ? Json(nullptr) : Json(s.host);
    j["elsewhere"] = s.elsewhere;
    j["log_time"] = IsoUtc(s.logTime);
    j["level"] = LevelKey(s.highest);
    j["not_monitored"] = s.missingResults.empty() ? Json(nullptr) : Json(s.missingResults);
    Json findings = Json::array();
    for (const auto& f : s.findings) {
        findings.push_back(
            {{"level", LevelKey(f.level)}, {"text", f.text}, {"line", f.line}, {"plugin", f.plugin}});
    }
    j["findings"] = std::move(findings);
    if (!s.omitted.empty()) {
        Json omitted = Json::object();
        for (const auto& [plugin, more] : s.omitted) omitted[plugin] = more;
        j["findings_omitted"] = std::move(omitted);
        // The full-list command is given only when some plug-in had findings left out.
        j["findings_full_list"] = FullListCommand(run.resultsDir, s.md5);
    }
    Json files = Json::array();
    for (const auto& f : s.files) {
        files.push_back({{"name", f.name}, {"size", f.size}, {"screenshot", f.image}});
    }
    j["files"] = std::move(files);
    j["archive"] = s.archive.empty() ? Json(nullptr) : Json(s.archive);
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Streams text equal to one dump of the whole document. The document is first dumped with an empty
// samples array as its last key, and its tail "samples": []\n} must be there, or nothing is
// written and false is returned. Cutting "]\n}" leaves the head ending at the array's "[", each
// sample follows, and then the closing "  ]\n}\n".
bool RenderJson(const Run& run, const Writer& write) {
    using Json = nlohmann::ordered_json;
    Counts c = CountFindings(run);
    Json doc;
    doc["format"] = "sandock-report";
    doc["version"] = 1;
    doc["generated"] = IsoUtc(run.generated);
    doc["results_folder"] = run.resultsDir;
    Json runInfo = Json::object();
    if (run.hasAnalysisFile) {
        runInfo["configuration"] = run.configuration;
        runInfo["description"] = run.description;
        runInfo["started"] = IsoUtc(run.analysisTime);
    } else {
        runInfo["configuration"] = nullptr;
        runInfo["description"] = nullptr;
        runInfo["started"] = nullptr;
    }
    doc["run"] = runInfo;
    doc["plugins"] = run.plugins;
    doc["counts"] = {{"samples", run.samples.size()}, {"samples_serious", c.samplesSerious},
                     {"serious", c.serious},          {"noteworthy", c.noteworthy},
                     {"information", c.information},  {"other", c.other}};
    doc["samples"] = Json::array();
    // Bytes that are not UTF-8 (names and texts from the guest may hold any) become U+FFFD.
    auto dump = [](const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); };
    // The document up to the samples' array, then a sample at a time, laid out as one dump of the whole
    // would be: the document never has to fit into memory as a whole.
    std::string head = dump(doc);
    const std::string emptyArray = "\"samples\": []\n}";
    if (!head.ends_with(emptyArray)) return false;
    // Without samples the dump already is the whole document; only the final newline is added.
    if (run.samples.empty()) return write(head + "\n");
    head.resize(head.size() - 3);  // "]\n}"
    head += "\n";
    if (!write(head)) return false;
    for (std::size_t i = 0; i < run.samples.size(); ++i) {
        const std::string entry = SampleJson(run, run.samples[i]);
        // Indented by two levels, as inside the document.
        std::string piece = "    " + sandock::ReplaceAll(entry, "\n", "\n    ");
        piece += i + 1 < run.samples.size() ? ",\n" : "\n";
        if (!write(piece)) return false;
    }
    return write("  ]\n}\n");
}

// The whole document in memory; this Writer never fails.
std::string RenderJson(const Run& run) {
    std::string text;
    (void)RenderJson(run, [&text](std::string_view piece) {
        text += piece;
        return true;  // into memory: cannot fail
    });
    return text;
}

}  // namespace sandock::report
