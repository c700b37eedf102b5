"""Checks MISP events (MISP core format) and STIX 2.1 bundles by the standards' own rules: the layout
through JSON schemas (python3-jsonschema), and what a schema cannot say (the category and type matrix,
object templates and their required relations, identifier forms and versions, timestamps, references
within a bundle) in code. validate_misp and validate_stix return a list of problems, empty when the
document is valid."""

import ipaddress
import re
import uuid

import jsonschema

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
TIMESTAMP = r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z$"
# created and modified are precise to the millisecond.
TIMESTAMP_MS = r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3,}Z$"

# --- MISP core format -------------------------------------------------------------------------------

_MISP_ATTRIBUTE = {
    "type": "object",
    "required": ["uuid", "type", "category", "value", "to_ids"],
    "properties": {
        "uuid": {"type": "string", "pattern": "^" + UUID + "$"},
        "type": {"type": "string", "minLength": 1},
        "category": {"type": "string", "minLength": 1},
        "value": {"type": "string", "minLength": 1},
        "to_ids": {"type": "boolean"},
        "distribution": {"type": "string", "enum": ["0", "1", "2", "3", "4", "5"]},
        "timestamp": {"type": "string", "pattern": "^[0-9]+$"},
        "comment": {"type": "string"},
        "object_relation": {"type": "string", "minLength": 1},
        "disable_correlation": {"type": "boolean"},
        "Tag": {"type": "array", "items": {"$ref": "#/$defs/tag"}},
    },
}

MISP_SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "required": ["Event"],
    "$defs": {
        "tag": {"type": "object", "required": ["name"], "properties": {"name": {"type": "string", "minLength": 1}}},
        "attribute": _MISP_ATTRIBUTE,
    },
    "properties": {
        "Event": {
            "type": "object",
            "required": ["uuid", "info", "date", "threat_level_id", "analysis", "distribution", "timestamp"],
            "properties": {
                "uuid": {"type": "string", "pattern": "^" + UUID + "$"},
                "info": {"type": "string", "minLength": 1},
                "date": {"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
                "timestamp": {"type": "string", "pattern": "^[0-9]+$"},
                "published": {"type": "boolean"},
                "threat_level_id": {"type": "string", "enum": ["1", "2", "3", "4"]},
                "analysis": {"type": "string", "enum": ["0", "1", "2"]},
                "distribution": {"type": "string", "enum": ["0", "1", "2", "3", "4"]},
                "Tag": {"type": "array", "items": {"$ref": "#/$defs/tag"}},
                "Attribute": {"type": "array", "items": {"$ref": "#/$defs/attribute"}},
                "Object": {
                    "type": "array",
                    "items": {
                        "type": "object",
                        "required": ["uuid", "name", "meta-category", "Attribute"],
                        "properties": {
                            "uuid": {"type": "string", "pattern": "^" + UUID + "$"},
                            "name": {"type": "string", "minLength": 1},
                            "meta-category": {"type": "string"},
                            "template_uuid": {"type": "string", "pattern": "^" + UUID + "$"},
                            "template_version": {"type": "string", "pattern": "^[0-9]+$"},
                            "distribution": {"type": "string", "enum": ["0", "1", "2", "3", "4", "5"]},
                            "timestamp": {"type": "string", "pattern": "^[0-9]+$"},
                            "Attribute": {
                                "type": "array",
                                "minItems": 1,
                                "items": {"allOf": [{"$ref": "#/$defs/attribute"}, {"required": ["object_relation"]}]},
                            },
                        },
                    },
                },
            },
        }
    },
}

# The categories each attribute type may stand in (MISP's category and type matrix, for the types an
# export of Sandock can hold and a few neighbours).
MISP_CATEGORIES = {
    "domain": {"Network activity", "Payload delivery", "External analysis"},
    "ip-dst": {"Network activity", "Payload delivery", "External analysis"},
    "ip-src": {"Network activity", "Payload delivery", "External analysis"},
    "url": {"Network activity", "Payload delivery", "External analysis"},
    "hostname": {"Network activity", "Payload delivery", "External analysis"},
    "md5": {"Payload delivery", "Artifacts dropped", "Payload installation", "External analysis"},
    "sha1": {"Payload delivery", "Artifacts dropped", "Payload installation", "External analysis"},
    "sha256": {"Payload delivery", "Artifacts dropped", "Payload installation", "External analysis"},
    "filename": {"Payload delivery", "Artifacts dropped", "Payload installation", "Persistence mechanism",
                 "External analysis"},
    "regkey": {"Persistence mechanism", "Artifacts dropped", "External analysis"},
    "regkey|value": {"Persistence mechanism", "Artifacts dropped", "External analysis"},
    "yara": {"Payload installation", "Payload delivery", "Artifacts dropped"},
    "mutex": {"Artifacts dropped"},
    "size-in-bytes": {"Other"},
    "datetime": {"Other"},
    "link": {"External analysis", "Payload delivery", "Antivirus detection", "Internal reference", "Support Tool"},
    "comment": {"Other", "External analysis", "Payload delivery", "Artifacts dropped", "Network activity",
                "Payload installation", "Persistence mechanism", "Antivirus detection", "Internal reference",
                "Support Tool", "Attribution", "Financial fraud", "Payload type", "Person", "Social network",
                "Targeting data"},
    "text": {"Other", "External analysis", "Payload delivery", "Artifacts dropped", "Network activity",
             "Payload installation", "Persistence mechanism", "Antivirus detection", "Internal reference",
             "Support Tool", "Attribution", "Financial fraud", "Payload type", "Person", "Social network"},
}

# Object templates: their identifier, the relations they define with the attribute type of each, what
# is required and of what at least one must be present.
MISP_TEMPLATES = {
    "file": {
        "uuid": "688c46fb-5edb-40a3-8273-1af7923e2215",
        "relations": {"filename": "filename", "md5": "md5", "sha1": "sha1", "sha256": "sha256",
                      "size-in-bytes": "size-in-bytes", "path": "text", "fullpath": "text", "text": "text"},
        "required": [],
        "one_of": ["filename", "size-in-bytes", "md5", "sha1", "sha256", "path", "fullpath"],
    },
    "sandbox-report": {
        "uuid": "4d3fffd2-cd07-4357-96e0-a51c988faaef",
        "relations": {"sandbox-type": "text", "on-premise-sandbox": "text", "web-sandbox": "text",
                      "saas-sandbox": "text", "score": "text", "results": "text", "permalink": "link",
                      "raw-report": "text"},
        "required": ["sandbox-type"],
        "one_of": ["on-premise-sandbox", "web-sandbox", "saas-sandbox"],
    },
    "sb-signature": {
        "uuid": "984c5c39-be7f-4e1e-b034-d3213bac51cb",
        "relations": {"software": "text", "signature": "text", "text": "text", "datetime": "datetime"},
        "required": ["software", "signature"],
        "one_of": [],
    },
    "process": {
        "uuid": "02aeef94-ac23-455c-addb-731757ceafb5",
        "relations": {"name": "text", "pid": "text", "command-line": "text", "image": "filename",
                      "current-directory": "text", "parent-pid": "text"},
        "required": [],
        "one_of": ["name", "pid", "image", "command-line", "current-directory"],
    },
    "yara": {
        "uuid": "b5acf82e-ecca-4868-82fe-9dbdf4d808c3",
        "relations": {"yara": "yara", "yara-rule-name": "text", "comment": "comment", "context": "text",
                      "reference": "link", "version": "text"},
        "required": [],
        "one_of": ["yara", "yara-rule-name"],
    },
}

_HEX = {"md5": 32, "sha1": 40, "sha256": 64}
_DOMAIN = re.compile(r"^(?=.{1,253}$)([A-Za-z0-9_-]{1,63}\.)+[A-Za-z0-9_-]{1,63}$")


def _value_problem(kind, value):
    """Why a value is not of its attribute type's form, or None."""
    if kind in _HEX and not re.fullmatch("[0-9a-f]{%d}" % _HEX[kind], value):
        return "not a %s digest" % kind
    if kind in ("ip-dst", "ip-src"):
        try:
            ipaddress.ip_address(value)
        except ValueError:
            return "not an address"
    if kind in ("domain", "hostname") and not _DOMAIN.match(value):
        return "not a host name"
    if kind == "url" and not re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://[^\s]+$", value):
        return "not a web address"
    if kind == "link" and not re.match(r"^https?://[^\s]+$", value):
        return "not a link"
    if kind == "size-in-bytes" and not value.isdigit():
        return "not a size"
    if "|" in kind and "|" not in value:
        return "a composite type without its '|'"
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
        return "holds control characters"
    return None


def _check_attribute(a, where, problems, uuids):
    kind, category = a.get("type"), a.get("category")
    if kind in MISP_CATEGORIES and category not in MISP_CATEGORIES[kind]:
        problems.append("%s: category %r is not one of type %r" % (where, category, kind))
    elif kind not in MISP_CATEGORIES:
        problems.append("%s: type %r unknown" % (where, kind))
    why = _value_problem(kind, a.get("value", ""))
    if why:
        problems.append("%s: value %r is %s" % (where, a.get("value"), why))
    if a.get("uuid") in uuids:
        problems.append("%s: uuid %s used twice" % (where, a.get("uuid")))
    uuids.add(a.get("uuid"))


def validate_misp(doc):
    problems = [e.message for e in jsonschema.Draft202012Validator(MISP_SCHEMA).iter_errors(doc)]
    if problems:
        return problems
    event = doc["Event"]
    uuids = {event["uuid"]}
    for n, a in enumerate(event.get("Attribute", [])):
        _check_attribute(a, "Attribute[%d]" % n, problems, uuids)
    for n, o in enumerate(event.get("Object", [])):
        where = "Object[%d] %s" % (n, o["name"])
        template = MISP_TEMPLATES.get(o["name"])
        if template is None:
            problems.append("%s: no such object template" % where)
            continue
        if o.get("template_uuid", template["uuid"]) != template["uuid"]:
            problems.append("%s: template_uuid is another template's" % where)
        if o["uuid"] in uuids:
            problems.append("%s: uuid used twice" % where)
        uuids.add(o["uuid"])
        relations = [a["object_relation"] for a in o["Attribute"]]
        for r in template["required"]:
            if r not in relations:
                problems.append("%s: required relation %r missing" % (where, r))
        if template["one_of"] and not set(template["one_of"]) & set(relations):
            problems.append("%s: none of %s" % (where, template["one_of"]))
        for k, a in enumerate(o["Attribute"]):
            rel = a["object_relation"]
            if rel not in template["relations"]:
                problems.append("%s: relation %r not in the template" % (where, rel))
            elif template["relations"][rel] != a["type"]:
                problems.append("%s: relation %r is of type %r, not %r" % (where, rel, template["relations"][rel],
                                                                          a["type"]))
            _check_attribute(a, "%s.Attribute[%d]" % (where, k), problems, uuids)
    return problems


# --- STIX 2.1 ---------------------------------------------------------------------------------------

SDO_TYPES = {"malware-analysis", "note", "indicator", "identity", "malware"}
SCO_TYPES = {"file", "directory", "domain-name", "ipv4-addr", "ipv6-addr", "url", "windows-registry-key",
             "process", "artifact", "network-traffic"}
HASH_NAMES = {"MD5", "SHA-1", "SHA-256", "SHA-512", "SHA3-256", "SHA3-512", "SSDEEP", "TLSH"}
HIVES = ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS", "HKEY_CURRENT_CONFIG")
OBSERVABLE_NAMESPACE = uuid.UUID("00abedb4-aa42-466c-9c01-fed23315a9b7")

STIX_SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "required": ["type", "id", "objects"],
    "properties": {
        "type": {"const": "bundle"},
        "id": {"type": "string", "pattern": "^bundle--" + UUID + "$"},
        "objects": {
            "type": "array",
            "items": {
                "type": "object",
                "required": ["type", "id"],
                "properties": {
                    "type": {"type": "string", "pattern": "^[a-z][a-z0-9-]+[a-z0-9]$"},
                    "id": {"type": "string", "pattern": "^[a-z][a-z0-9-]+[a-z0-9]--" + UUID + "$"},
                    "spec_version": {"const": "2.1"},
                    "created": {"type": "string", "pattern": TIMESTAMP_MS},
                    "modified": {"type": "string", "pattern": TIMESTAMP_MS},
                },
                "allOf": [
                    {"if": {"properties": {"type": {"enum": sorted(SDO_TYPES)}}},
                     "then": {"required": ["spec_version", "created", "modified"]}},
                    {"if": {"properties": {"type": {"const": "malware-analysis"}}},
                     "then": {"required": ["product"], "anyOf": [{"required": ["result"]},
                                                                 {"required": ["analysis_sco_refs"]}],
                              "properties": {"product": {"type": "string", "minLength": 1},
                                             "analysis_started": {"type": "string", "pattern": TIMESTAMP},
                                             "analysis_ended": {"type": "string", "pattern": TIMESTAMP},
                                             "analysis_sco_refs": {"type": "array", "minItems": 1}}}},
                    {"if": {"properties": {"type": {"const": "note"}}},
                     "then": {"required": ["content", "object_refs"],
                              "properties": {"object_refs": {"type": "array", "minItems": 1}}}},
                    {"if": {"properties": {"type": {"enum": ["domain-name", "ipv4-addr", "ipv6-addr", "url"]}}},
                     "then": {"required": ["value"], "properties": {"value": {"type": "string", "minLength": 1}}}},
                    {"if": {"properties": {"type": {"const": "file"}}},
                     "then": {"anyOf": [{"required": ["hashes"]}, {"required": ["name"]}],
                              "properties": {"hashes": {"type": "object", "minProperties": 1,
                                                        "propertyNames": {"enum": sorted(HASH_NAMES)}},
                                             "size": {"type": "integer", "minimum": 0}}}},
                    {"if": {"properties": {"type": {"const": "directory"}}}, "then": {"required": ["path"]}},
                    {"if": {"properties": {"type": {"const": "windows-registry-key"}}},
                     "then": {"properties": {"values": {"type": "array", "items": {
                         "type": "object", "additionalProperties": False,
                         "properties": {"name": {"type": "string"}, "data": {"type": "string"},
                                        "data_type": {"type": "string"}}}}}}},
                    {"if": {"properties": {"type": {"const": "process"}}},
                     "then": {"minProperties": 4}},
                ],
            },
        },
    },
}

_REF_TARGETS = {("malware-analysis", "sample_ref"): {"file", "artifact", "network-traffic"},
                ("file", "parent_directory_ref"): {"directory"}}


def _refs(obj):
    for key, value in obj.items():
        if key.endswith("_ref"):
            yield key, value
        elif key.endswith("_refs") and isinstance(value, list):
            for v in value:
                yield key, v


def validate_stix(doc):
    problems = [e.message for e in jsonschema.Draft202012Validator(STIX_SCHEMA).iter_errors(doc)]
    if problems:
        return problems
    by_id = {}
    for o in doc["objects"]:
        where = o["id"]
        if o["id"].split("--")[0] != o["type"]:
            problems.append("%s: identifier of another type than %s" % (where, o["type"]))
        if o["id"] in by_id:
            problems.append("%s: identifier used twice" % where)
        by_id[o["id"]] = o
        if "created" in o and o.get("modified", o["created"]) < o["created"]:
            problems.append("%s: modified before created" % where)
        if o["type"] in SCO_TYPES and uuid.UUID(o["id"].split("--")[1]).version not in (4, 5):
            problems.append("%s: an observable's identifier is UUIDv4 or v5" % where)
        if o["type"] in ("domain-name", "url", "ipv4-addr", "ipv6-addr"):
            # The standard's own identifier: UUIDv5 of the identifying property in canonical JSON.
            canonical = '{"value":%s}' % __import__("json").dumps(o["value"], ensure_ascii=False)
            if o["id"] != "%s--%s" % (o["type"], uuid.uuid5(OBSERVABLE_NAMESPACE, canonical)):
                problems.append("%s: not the identifier the standard derives from the value" % where)
        if o["type"] in ("ipv4-addr", "ipv6-addr"):
            try:
                version = ipaddress.ip_address(o["value"]).version
                if version != (4 if o["type"] == "ipv4-addr" else 6):
                    problems.append("%s: an IPv%d address" % (where, version))
            except ValueError:
                problems.append("%s: %r is not an address" % (where, o["value"]))
        if o["type"] == "domain-name" and not _DOMAIN.match(o["value"]):
            problems.append("%s: %r is not a host name" % (where, o["value"]))
        if o["type"] == "windows-registry-key" and "key" in o and not o["key"].upper().startswith(HIVES):
            problems.append("%s: the hive of %r is not written out" % (where, o["key"]))
        if o["type"] == "malware-analysis" and o.get("result") not in (None, "malicious", "suspicious", "benign",
                                                                       "unknown"):
            problems.append("%s: result %r" % (where, o.get("result")))
    for o in doc["objects"]:
        for key, ref in _refs(o):
            target = by_id.get(ref)
            if target is None:
                problems.append("%s: %s %s is not in the bundle" % (o["id"], key, ref))
                continue
            allowed = _REF_TARGETS.get((o["type"], key))
            if allowed and target["type"] not in allowed:
                problems.append("%s: %s points at a %s" % (o["id"], key, target["type"]))
            if key == "analysis_sco_refs" and target["type"] not in SCO_TYPES:
                problems.append("%s: analysis_sco_refs names %s, no observable" % (o["id"], ref))
    return problems
