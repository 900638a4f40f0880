/*
 * Turns network listings of the engine into Network records. Parse goes through ReadJSONListing
 * and ReadNetwork for JSON, and through parseNetworkLine for the text table. The parser keeps no
 * state, so every call stands alone.
 */
#include "internal/metrics/collectors/network/parser.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {
namespace {

using simdjson::dom::object;

// The engine's JSON keys for networks are lower-case.
Network ReadNetwork(object obj) {
  Network net;
  core::ReadString(obj, "id", net.ID);
  core::ReadString(obj, "name", net.Name);
  core::ReadString(obj, "driver", net.Driver);
  core::ReadString(obj, "network_interface", net.Interface);
  // CNI-backed networks name their bridge "cni-<name>"; report the name.
  if (net.Interface.starts_with("cni-")) net.Interface.erase(0, 4);
  core::ReadBool(obj, "ipv6_enabled", net.IPv6Enabled);
  core::ReadBool(obj, "internal", net.Internal);
  core::ReadBool(obj, "dns_enabled", net.DNSEnabled);
  if (auto v = core::JSONField(obj, "created")) {
    // Only text is accepted here; a numeric creation time leaves Created unset.
    if (auto s = core::JSONString(*v)) net.Created = core::ParseRFC3339(*s);
  }
  return net;
}


void parseTextOutput(std::string_view output, Status& status) {
  core::ForEachTableLine(output, "NETWORK ID", [&](std::string_view line) {
    // Lines with too few columns are skipped without failing the listing.
    if (auto net = parseNetworkLine(line)) status.Networks.push_back(std::move(*net));
  });
}

}  // namespace

// Only the first three columns are kept, so a network read from the table has an empty Interface,
// no Created and all flags false.
errors::Result<Network> parseNetworkLine(std::string_view line) {
  auto fields = core::SplitFields(line);
  if (fields.size() < 3) return errors::Fail("insufficient fields in network line");
  Network net;
  net.ID = fields[0];
  net.Name = fields[1];
  net.Driver = fields[2];
  return net;
}

errors::Result<Status> defaultParser::ReadJSONListing(std::string_view output) const {
  // simdjson keeps the parsed document inside its parser, so this must live until the records are
  // built.
  core::JSONParser parser;
  return core::ReadObjectListing(parser, output, &Status::Networks, ReadNetwork);
}

errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  return core::ReadJSONOrTable<Status>(output, [this](std::string_view json) { return ReadJSONListing(json); },
                                       parseTextOutput);
}

}  // namespace corvath::metrics::network
