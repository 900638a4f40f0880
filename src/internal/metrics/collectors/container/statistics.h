#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/metrics/collectors/container/parser.h"
#include "pkg/prometheus/metric.h"

// A container's statistics as one list: the family each one is, the record
// field it fills and the names the tool's and the REST service's statistics
// give it. The readers, the statistics stream and the family table all go
// through the list, so a statistic is added as one row.
namespace corvath::metrics::container {

// A container with its label values for one scrape, built once for all of
// its samples.
struct LabelledContainer {
  const Container* container;
  std::vector<std::string> info;    // podman_container_info's
  std::vector<std::string> common;  // every other family's
  // Set when the info labels are the container's own (every engine label).
  prometheus::DescPtr infoDesc;
};

// How the tool's statistics ("stats --format json") write a value: a text,
// whole or one side of "A / B".
enum class ToolText : unsigned char { Decimal, Duration, SizeBefore, SizeAfter };
// How the REST service's statistics write it.
enum class RestValue : unsigned char {
  Number,        // any JSON number
  Int,           // a number, its fraction dropped
  Nanoseconds,   // a count of nanoseconds, read as seconds; absent: 0
  InterfaceSum,  // the sum of the key over the "Network" object's interfaces
};

struct Statistic {
  // The family: its name after "podman_container_", help, type and group.
  std::string_view name;
  std::string_view help;
  prometheus::ValueType type;
  int group;
  std::optional<double> (*value)(const LabelledContainer&);
  // The record's field.
  std::variant<int64_t Container::*, double Container::*> field;
  // Where the readers find it.
  std::string_view toolKey;
  ToolText toolText;
  std::string_view restKey;
  RestValue restValue;

  bool Counter() const { return type == prometheus::ValueType::Counter; }
};

template <auto A, auto B>
constexpr bool SameField() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}

// Whether the kernel reported what the statistic in Field is made of.
template <auto Field>
bool KernelReported(const kernel::Statistics& k) {
  if constexpr (SameField<Field, &Container::MemoryUsage>()) return k.memoryUsageBytes.has_value();
  else if constexpr (SameField<Field, &Container::MemoryLimit>()) return k.memoryLimitBytes.has_value();
  else if constexpr (SameField<Field, &Container::CPUSeconds>()) return k.cpuSeconds.has_value();
  else if constexpr (SameField<Field, &Container::CPUSystemSeconds>()) return k.cpuSystemSeconds.has_value();
  else if constexpr (SameField<Field, &Container::PIDs>()) return k.pids.has_value();
  else if constexpr (SameField<Field, &Container::BlockInput>() || SameField<Field, &Container::BlockOutput>()) {
    return k.blockDevices.has_value();
  } else {
    return k.interfaces.has_value();
  }
}

// A statistic's value: only while the container's statistics are known,
// and, read from the kernel, only what it reported.
template <auto Field>
std::optional<double> StatisticOf(const LabelledContainer& l) {
  if (!l.container->StatsKnown) return std::nullopt;
  if (l.container->Kernel && !KernelReported<Field>(*l.container->Kernel)) return std::nullopt;
  return static_cast<double>(l.container->*Field);
}

// The row of the statistic in Field.
template <auto Field>
constexpr Statistic Stat(std::string_view name, std::string_view help, prometheus::ValueType type, int group,
                         std::string_view toolKey, ToolText toolText, std::string_view restKey, RestValue restValue) {
  return {name, help, type, group, StatisticOf<Field>, Field, toolKey, toolText, restKey, restValue};
}

inline constexpr prometheus::ValueType kStatGauge = prometheus::ValueType::Gauge;
inline constexpr prometheus::ValueType kStatCounter = prometheus::ValueType::Counter;

// Every statistic, in the order of its family among the others of its group.
inline constexpr Statistic kStatistics[] = {
    Stat<&Container::MemoryUsage>("mem_usage_bytes", "Container memory usage.", kStatGauge, 4, "mem_usage",
                                  ToolText::SizeBefore, "MemUsage", RestValue::Int),
    Stat<&Container::MemoryLimit>("mem_limit_bytes", "Container memory limit.", kStatGauge, 4, "mem_usage",
                                  ToolText::SizeAfter, "MemLimit", RestValue::Int),
    Stat<&Container::CPUSeconds>("cpu_seconds_total", "total CPU time spent for container in seconds.", kStatCounter, 4,
                                 "cpu_time", ToolText::Duration, "CPUNano", RestValue::Nanoseconds),
    Stat<&Container::CPUSystemSeconds>("cpu_system_seconds_total",
                                       "total system CPU time spent for container in seconds.", kStatCounter, 4, "",
                                       ToolText::Duration, "CPUSystemNano", RestValue::Nanoseconds),
    Stat<&Container::PIDs>("pids", "Container pid number.", kStatGauge, 4, "pids", ToolText::Decimal, "PIDs",
                           RestValue::Number),
    Stat<&Container::BlockInput>("block_input_total", "Container block input.", kStatCounter, 6, "block_io",
                                 ToolText::SizeBefore, "BlockInput", RestValue::Int),
    Stat<&Container::BlockOutput>("block_output_total", "Container block output.", kStatCounter, 6, "block_io",
                                  ToolText::SizeAfter, "BlockOutput", RestValue::Int),
    Stat<&Container::NetInputBytes>("net_input_total", "Container network input.", kStatCounter, 7, "net_io",
                                    ToolText::SizeBefore, "NetInput", RestValue::Int),
    Stat<&Container::NetOutputBytes>("net_output_total", "Container network output.", kStatCounter, 7, "net_io",
                                     ToolText::SizeAfter, "NetOutput", RestValue::Int),
    Stat<&Container::NetInputPackets>("net_input_packets_total", "Container network input packets.", kStatCounter, 7,
                                      "", ToolText::Decimal, "RxPackets", RestValue::InterfaceSum),
    Stat<&Container::NetOutputPackets>("net_output_packets_total", "Container network output packets.", kStatCounter,
                                       7, "", ToolText::Decimal, "TxPackets", RestValue::InterfaceSum),
    Stat<&Container::NetInputDropped>("net_input_dropped_total", "Container network input dropped.", kStatCounter, 7,
                                      "", ToolText::Decimal, "RxDropped", RestValue::InterfaceSum),
    Stat<&Container::NetOutputDropped>("net_output_dropped_total", "Container network output dropped.", kStatCounter,
                                       7, "", ToolText::Decimal, "TxDropped", RestValue::InterfaceSum),
    Stat<&Container::NetInputErrors>("net_input_errors_total", "Container network input errors.", kStatCounter, 7, "",
                                     ToolText::Decimal, "RxErrors", RestValue::InterfaceSum),
    Stat<&Container::NetOutputErrors>("net_output_errors_total", "Container network output errors.", kStatCounter, 7,
                                      "", ToolText::Decimal, "TxErrors", RestValue::InterfaceSum),
};

// Sets statistic s of c to v; the readers give each field its own type.
template <typename Value>
void SetStatistic(const Statistic& s, Container& c, Value v) {
  std::visit([&](auto field) { c.*field = static_cast<std::remove_reference_t<decltype(c.*field)>>(v); }, s.field);
}

// Copies every statistic of from into to.
inline void CopyStatistics(const Container& from, Container& to) {
  for (const Statistic& s : kStatistics) std::visit([&](auto field) { to.*field = from.*field; }, s.field);
}

}  // namespace corvath::metrics::container
