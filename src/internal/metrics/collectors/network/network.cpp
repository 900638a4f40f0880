/*
 * Supplies the network-specific pieces that the shared listing parser and collector are built
 * from. kFormat joins ReadNetwork for JSON objects with parseNetworkLine for table rows, and both
 * produce the same Network record. kKind then turns each record in Status::Networks into one
 * information sample.
 */
#include "internal/metrics/collectors/network/network.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {
namespace {

// The engine's JSON keys for networks are lower-case.
Network ReadNetwork(simdjson::dom::object obj) {
  Network net;
  core::ReadString(obj, "id", net.ID);
  core::ReadString(obj, "name", net.Name);
  core::ReadString(obj, "driver", net.Driver);
  // "cni-podman0" is stored as "podman0", while a name without the prefix stays as it is.
  core::ReadString(obj, "network_interface", net.Interface);
  // CNI-backed networks name their bridge "cni-<name>"; report the name.
  if (net.Interface.starts_with("cni-")) net.Interface.erase(0, 4);
  core::ReadBool(obj, "ipv6_enabled", net.IPv6Enabled);
  core::ReadBool(obj, "internal", net.Internal);
  core::ReadBool(obj, "dns_enabled", net.DNSEnabled);
  core::ReadTime(obj, "created", net.Created);
  return net;
}

constexpr std::string_view kInfoNames[] = {"driver", "id", "interface", "labels", "name"};
// The values follow the order of kInfoNames and must keep it.
constexpr core::LabelSet<Network> kInfo{kInfoNames, [](const Network& n) {
  return core::LabelValues(n.Driver, core::TruncateID(n.ID), n.Interface, n.Labels, n.Name);
}};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Network> kFamilies[] = {
    {"info", "Network information", prometheus::ValueType::Gauge, kInfo, 0, core::One<Network>},
};

}  // namespace

errors::Result<Network> parseNetworkLine(std::string_view line) {
  auto read = core::TableFields(line, 3, "network");
  if (!read) return errors::Fail(read.error());
  const auto& fields = *read;
  // The table supplies only these three fields, so a network read from it has an empty interface
  // label, false flags and no creation time.
  Network net;
  net.ID = fields[0];
  net.Name = fields[1];
  net.Driver = fields[2];
  return net;
}

// records names the vector that parsed networks go into; kKind must name the same one for them to
// be collected.
const core::ListingFormat<Status, Network> kFormat{
    .records = &Status::Networks,
    .readObject = ReadNetwork,
    .tableHeader = "NETWORK ID",
    .readLine = parseNetworkLine,
    .kind = "network",
};

const core::KindDefinition<Status, Network> kKind{
    .subsystem = "network",
    .families = kFamilies,
    .records = &Status::Networks,
    .countField = "networks_count",
    .parsedLine = "Successfully parsed network data",
};

}  // namespace corvath::metrics::network
