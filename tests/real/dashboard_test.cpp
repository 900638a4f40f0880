// The shipped Grafana dashboard against a real Prometheus that scrapes corvath
// reading a real engine twice, through its tool and its REST service, as two
// engines that see the same container IDs: every query it makes must answer,
// with series unless the panel shows only trouble, and name only series
// corvath serves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

const std::string kEnvScript = std::string(CORVATH_SOURCE_DIR) + "/tests/real/podman-env.sh";
const std::string kDashboard = std::string(CORVATH_SOURCE_DIR) + "/deploy/grafana/corvath.json";

// Panels that show only trouble: on a healthy engine their queries answer
// with nothing.
const std::set<std::string> kTroublePanels = {"OOM-killed containers"};

// The keys the dashboard's panels need.
const char* const kDashboardConfig =
    "exporter_metrics: true\n"
    "engine:\n  watch: true\n  disk_usage_interval: 10s\n"
    "containers:\n  extra_families: true\n  labels_on_every_family: [name, image, systemd_unit]\n"
    "  lifecycle_counters: true\n";

// Stands in for Grafana: the query Prometheus gets once the dashboard's
// variables are set to All.
struct Query {
  std::string where;  // the panel or variable it belongs to
  std::string expr;
  bool mayBeEmpty = false;
};

// How Prometheus answered an instant query.
struct Answer {
  std::string error;  // empty when the query was run
  size_t series = 0;
};

using Evaluate = std::function<Answer(const std::string&)>;

std::string StringAt(simdjson::dom::element e, const char* key) {
  std::string_view v;
  if (e[key].get_string().get(v)) return "";
  return std::string(v);
}

bool UsesDatasourceVariable(simdjson::dom::element e) {
  return StringAt(e["datasource"], "uid") == "${datasource}";
}

// Variables chosen other than All, by name: the value Grafana puts in.
using Chosen = std::map<std::string, std::string>;

// Replaces the dashboard's variables the way Grafana does with All chosen
// (or the chosen value) and the built-in rate interval set; a variable the
// dashboard does not define is a problem.
std::string Substitute(std::string expr, const std::set<std::string>& variables, const std::string& where,
                       std::vector<std::string>& problems, const Chosen& chosen = {}) {
  std::string out;
  for (size_t i = 0; i < expr.size();) {
    if (expr[i] != '$') {
      out += expr[i++];
      continue;
    }
    bool braced = i + 1 < expr.size() && expr[i + 1] == '{';
    size_t from = i + (braced ? 2 : 1), to = from;
    while (to < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[to])) || expr[to] == '_')) ++to;
    std::string name = expr.substr(from, to - from);
    i = braced && to < expr.size() && expr[to] == '}' ? to + 1 : to;
    if (name == "__rate_interval") out += "1m";
    else if (chosen.contains(name)) out += chosen.at(name);
    else if (variables.contains(name)) out += ".*";
    else problems.push_back(where + ": unknown variable $" + name);
  }
  return out;
}

// The metric names an expression selects: identifiers outside strings, label
// matchers and ranges that are neither keywords, aggregations nor functions.
std::set<std::string> MetricNames(std::string_view e) {
  static const std::set<std::string_view> kLabelLists = {"by", "without", "on", "ignoring", "group_left", "group_right"};
  static const std::set<std::string_view> kWords = {
      "and",    "or",     "unless", "bool",  "offset",       "sum",     "min",  "max",      "avg", "group",
      "stddev", "stdvar", "count",  "count_values", "bottomk", "topk", "quantile", "inf", "nan"};
  auto skipString = [&](size_t i) {
    char q = e[i++];
    while (i < e.size() && e[i] != q) i += e[i] == '\\' ? 2 : 1;
    return i + 1;
  };
  auto skipTo = [&](size_t i, char close) {
    while (i < e.size() && e[i] != close) i = e[i] == '"' || e[i] == '\'' ? skipString(i) : i + 1;
    return i + 1;
  };
  auto isIdent = [](char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
  };
  std::set<std::string> names;
  for (size_t i = 0; i < e.size();) {
    char c = e[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = skipString(i);
    } else if (c == '{') {
      i = skipTo(i, '}');
    } else if (c == '[') {
      i = skipTo(i, ']');
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < e.size() && (std::isalnum(static_cast<unsigned char>(e[i])) || e[i] == '.')) ++i;
    } else if (isIdent(c, true)) {
      size_t to = i;
      while (to < e.size() && isIdent(e[to], false)) ++to;
      std::string_view word = e.substr(i, to - i);
      size_t next = to;
      while (next < e.size() && e[next] == ' ') ++next;
      bool call = next < e.size() && e[next] == '(';
      i = to;
      if (kLabelLists.contains(word)) {
        if (call) i = skipTo(next, ')');
      } else if (!kWords.contains(word) && !call) {
        names.emplace(word);
      }
    } else {
      ++i;
    }
  }
  return names;
}

// Reads the dashboard's queries, and what is wrong with its structure.
std::vector<Query> ReadQueries(const std::string& json, std::vector<std::string>& problems,
                               const Chosen& chosen = {}) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root)) {
    problems.push_back("the dashboard is not JSON");
    return {};
  }
  std::set<std::string> variables;
  bool datasource = false;
  simdjson::dom::array vars;
  if (root["templating"]["list"].get_array().get(vars)) problems.push_back("the dashboard has no variables");
  for (auto v : vars) {
    std::string name = StringAt(v, "name");
    variables.insert(name);
    if (name == "datasource") {
      datasource = StringAt(v, "type") == "datasource" && StringAt(v, "query") == "prometheus";
    } else if (StringAt(v, "type") == "query" && !UsesDatasourceVariable(v)) {
      problems.push_back("variable " + name + " does not use the datasource variable");
    }
  }
  if (!datasource) problems.push_back("no variable datasource of type datasource choosing a prometheus one");

  std::vector<Query> queries;
  for (auto v : vars) {
    if (StringAt(v, "type") != "query") continue;
    const std::string where = "variable " + StringAt(v, "name");
    // label_values(SELECTOR, LABEL): the selector must find series; the
    // label may be absent (engine, before several engines are read).
    // query_result(EXPR): the expression must.
    std::string q = StringAt(v["query"], "query");
    if (q.empty()) q = StringAt(v, "query");
    const std::string labelValues = "label_values(", queryResult = "query_result(";
    size_t comma = q.rfind(',');
    if (q.starts_with(queryResult) && q.ends_with(")")) {
      queries.push_back({where, Substitute(q.substr(queryResult.size(), q.size() - queryResult.size() - 1), variables,
                                           where, problems, chosen)});
      continue;
    }
    if (!q.starts_with(labelValues) || comma == std::string::npos || !q.ends_with(")")) {
      problems.push_back(where + ": not a label_values(selector, label) or query_result(expression) query: " + q);
      continue;
    }
    queries.push_back({where, Substitute(q.substr(labelValues.size(), comma - labelValues.size()), variables, where,
                                         problems, chosen)});
  }

  std::set<std::string> titles, ids;
  std::function<void(simdjson::dom::array)> walk = [&](simdjson::dom::array panels) {
    for (auto p : panels) {
      const std::string title = StringAt(p, "title");
      titles.insert(title);
      int64_t id = 0;
      if (p["id"].get_int64().get(id) || !ids.insert(std::to_string(id)).second) {
        problems.push_back("panel \"" + title + "\" has no id of its own");
      }
      simdjson::dom::array nested;
      if (!p["panels"].get_array().get(nested)) walk(nested);
      if (StringAt(p, "type") == "row") continue;
      const std::string where = "panel \"" + title + "\"";
      simdjson::dom::array targets;
      if (p["targets"].get_array().get(targets) || targets.size() == 0) {
        problems.push_back(where + " has no queries");
        continue;
      }
      if (!UsesDatasourceVariable(p)) problems.push_back(where + " does not use the datasource variable");
      for (auto t : targets) {
        if (!UsesDatasourceVariable(t)) problems.push_back(where + " has a query that does not use the datasource variable");
        queries.push_back({where, Substitute(StringAt(t, "expr"), variables, where, problems, chosen),
                           kTroublePanels.contains(title)});
      }
    }
  };
  simdjson::dom::array panels;
  if (root["panels"].get_array().get(panels)) problems.push_back("the dashboard has no panels");
  else walk(panels);
  for (const auto& t : kTroublePanels) {
    if (!titles.contains(t)) problems.push_back("no panel \"" + t + "\", which this test takes for a trouble panel");
  }
  return queries;
}

// Everything wrong with the dashboard against a Prometheus (evaluate) that
// scrapes a corvath whose scrape served the sample names `served`.
std::vector<std::string> CheckDashboard(const std::string& json, const std::set<std::string>& served,
                                        const Evaluate& evaluate) {
  std::vector<std::string> problems;
  for (const auto& q : ReadQueries(json, problems)) {
    Answer a = evaluate(q.expr);
    if (!a.error.empty()) {
      problems.push_back(q.where + ": Prometheus refused " + q.expr + ": " + a.error);
      continue;
    }
    if (a.series == 0 && !q.mayBeEmpty) problems.push_back(q.where + ": no series for " + q.expr);
    for (const auto& name : MetricNames(q.expr)) {
      if (!served.contains(name)) {
        problems.push_back(q.where + ": " + name + " is not a series corvath serves");
      } else if (evaluate(name).series == 0) {
        problems.push_back(q.where + ": Prometheus has no series " + name);
      }
    }
  }
  return problems;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An engine of this test's own: the shared one's containers have no CPU
// limit and no health check, and other tests compare it with `podman ps`,
// so the container that has both lives here.
class OwnEngine {
 public:
  OwnEngine() : file_(testsupport::MakeTempDir() + "/engine") {
    auto up = RunCommand(kEnvScript, {"up", file_}, 300s);
    std::ifstream f(file_);
    if (up.status != 0 || !(f >> dir_)) {
      problem_ = "podman-env.sh up failed (status " + std::to_string(up.status) + "): " + up.err;
    }
  }
  ~OwnEngine() {
    RunCommand(kEnvScript, {"down", file_}, 300s);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(file_).parent_path(), ec);
  }
  const std::string& Problem() const { return problem_; }
  std::string Wrapper() const { return dir_ + "/podman-wrapper"; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string file_, dir_, problem_;
};

// A Prometheus server of its own, scraping one target as job "corvath"; it
// is stopped and its data removed when it goes.
class PrometheusServer {
 public:
  PrometheusServer(int targetPort, const std::string& interval)
      : dir_(testsupport::MakeTempDir()), port_(testsupport::FreePort()) {
    testsupport::WriteFile(dir_ + "/prometheus.yml",
                           fmt::format("global:\n  scrape_interval: {0}\n  scrape_timeout: {0}\n"
                                       "scrape_configs:\n  - job_name: corvath\n    static_configs:\n"
                                       "      - targets: ['127.0.0.1:{1}']\n",
                                       interval, targetPort));
    proc_ = testsupport::Process::Start("/usr/bin/prometheus",
                                        {"--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    if (!testsupport::WaitForPort(port_, 30s)) ADD_FAILURE() << "Prometheus did not listen\n" << proc_->Stderr();
  }
  ~PrometheusServer() {
    proc_->Signal(SIGTERM);
    if (!proc_->Wait(20s)) proc_->Signal(SIGKILL);
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Answer Query(const std::string& expr) const {
    auto j = Run(expr);
    if (!j) return {"no answer", 0};
    if (Str(j->root, "status") != "success") return {Str(j->root, "error"), 0};
    simdjson::dom::array result;
    if (j->root["data"]["result"].get_array().get(result)) return {"", 1};  // a scalar
    return {"", result.size()};
  }

  // The values of label among the series expr selects now.
  std::set<std::string> LabelValues(const std::string& expr, const char* label) const {
    std::set<std::string> values;
    auto j = Run(expr);
    simdjson::dom::array result;
    if (!j || j->root["data"]["result"].get_array().get(result)) return values;
    for (auto series : result) {
      const std::string v = Str(series["metric"], label);
      if (!v.empty()) values.insert(v);
    }
    return values;
  }

 private:
  std::unique_ptr<Json> Run(const std::string& expr) const {
    std::string encoded;
    for (unsigned char c : expr) {
      if (std::isalnum(c) || c == '_') encoded += static_cast<char>(c);
      else encoded += fmt::format("%{:02X}", c);
    }
    auto r = testsupport::HttpGet(port_, "/api/v1/query?query=" + encoded);
    auto j = TryParseJson(r.body);
    if (!j) ADD_FAILURE() << "Prometheus answered HTTP " << r.status << ": " << r.body;
    return j;
  }

  std::string dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

TEST(RealDashboard, EveryQueryAnswersWithSeriesCorvathServes) {
  REQUIRE_REAL_ENGINE();
  ASSERT_TRUE(::access("/usr/bin/prometheus", X_OK) == 0) << "/usr/bin/prometheus is missing (scripts/install-deps)";
  const std::string dashboard = testsupport::ReadFile(kDashboard);
  ASSERT_FALSE(dashboard.empty()) << kDashboard;

  OwnEngine engine;
  ASSERT_EQ(engine.Problem(), "");
  auto limited = RunCommand(engine.Wrapper(), {"run", "-d", "--name", "limited", "--cpus", "0.5", "--memory", "64m",
                                               "--health-cmd", "true", "localhost/corvath-busybox:latest", "sleep",
                                               "100000"});
  ASSERT_EQ(limited.status, 0) << limited.err;

  // The engine twice: the tool gives containers the whole pod ID, the REST
  // service the same containers and pods under the same IDs; the tool's
  // statistics come from the kernel, so that its panels have series too.
  // Its events written where corvath can follow them.
  EventsWrapper events(engine.Dir());
  RestService rest(events.Path());
  rest.Start();
  Corvath corvath(events.Path(), "info",
                  std::string(kDashboardConfig) + "engines:\n  - {name: tool, statistics: kernel}\n  - {name: rest, socket: " +
                      rest.Socket() + "}\n");
  // A unit's container that dies, seen on the event stream, for the
  // restarts by unit; the disk usage is read in the background, so the
  // scrapes wait for its first reading.
  auto died = RunCommand(events.Path(), {"run", "--name", "unit-demo", "--label", "PODMAN_SYSTEMD_UNIT=demo.service",
                                            "localhost/corvath-busybox:latest", "sh", "-c", "exit 3"});
  ASSERT_EQ(died.status, 3) << died.err;
  std::set<std::string> served;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1s)) {
    auto scrape = corvath.Scrape();
    ASSERT_EQ(scrape.status, 200) << corvath.Diagnostics();
    served = ParseExposition(scrape.body).FamilyNames();
    if (served.contains("podman_container_lifecycle_events_total") && served.contains("podman_volume_size_bytes")) break;
  }

  // Scrapes every 5 s, so that a rate over 1m has its two samples soon.
  PrometheusServer prometheus(corvath.Port(), "5s");
  const Evaluate evaluate = [&prometheus](const std::string& expr) { return prometheus.Query(expr); };

  // Rates need two scrapes inside their window; wait for them.
  std::vector<std::string> problems;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(2s)) {
    problems = CheckDashboard(dashboard, served, evaluate);
    if (problems.empty()) break;
  }
  EXPECT_EQ(Joined(problems), "") << corvath.Diagnostics();
  ASSERT_EQ(prometheus.Query("podman_scrape_collector_success == 1").series, 2u) << corvath.Diagnostics();

  // State counts come one for each engine.
  std::vector<std::string> ignored;
  for (const auto& q : ReadQueries(dashboard, ignored)) {
    if (q.where == "panel \"Containers by state\"") {
      EXPECT_EQ(evaluate(q.expr).series, 2u) << q.expr;
    }
  }
  // A pod chosen by its ID (the variable's value) selects its containers
  // through either engine.
  const std::set<std::string> pods = prometheus.LabelValues("podman_pod_info", "id");
  ASSERT_FALSE(pods.empty()) << corvath.Diagnostics();
  for (const std::string through : {"tool", "rest"}) {
    SCOPED_TRACE(through);
    const Chosen chosen = {{"pod", *pods.begin()}, {"engine", through}};
    size_t checked = 0;
    for (const auto& q : ReadQueries(dashboard, ignored, chosen)) {
      if (q.where != "panel \"Container states\"" && q.where != "variable name") continue;
      ++checked;
      EXPECT_GT(evaluate(q.expr).series, 0u) << q.where << ": " << q.expr;
    }
    EXPECT_EQ(checked, 2u);
  }

  // The same check finds a dashboard's usual faults.
  struct Fault {
    const char* what;
    std::string from, to, found;
  };
  const std::vector<Fault> faults = {
      {"a misspelt metric", "podman_container_mem_usage_bytes{", "podman_container_mem_usage_byte{",
       "podman_container_mem_usage_byte is not a series corvath serves"},
      {"a query that does not parse", "[$__rate_interval])", "[$__rate_interval]", "Prometheus refused"},
      {"a misspelt variable", "name=~\\\"$name\\\"", "name=~\\\"$nmae\\\"", "unknown variable $nmae"},
      {"a selector that matches nothing", "podman_image_size{", "podman_image_size{repository=\\\"none\\\", ",
       "no series for podman_image_size{repository=\"none\""},
      {"a fixed data source", "\"uid\": \"${datasource}\"", "\"uid\": \"prometheus\"",
       "does not use the datasource variable"},
  };
  for (const auto& f : faults) {
    std::string broken = dashboard;
    size_t at = broken.find(f.from);
    ASSERT_NE(at, std::string::npos) << f.what << ": the dashboard no longer holds " << f.from;
    broken.replace(at, f.from.size(), f.to);
    std::string found = Joined(CheckDashboard(broken, served, evaluate));
    EXPECT_NE(found.find(f.found), std::string::npos) << f.what << " went unnoticed; found:\n" << found;
  }

}

}  // namespace
}  // namespace corvath::realtest
