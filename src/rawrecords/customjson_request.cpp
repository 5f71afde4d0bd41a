/*
 * Turns one form into a window read and, depending on the KUBERNETES setting, one driver call. The
 * read description is built first and kept in the result, then the window text is wrapped and
 * joined with the form's fields into the driver's arguments. The lambda that calls the driver
 * stores those arguments and any error in the same result, so a caller can tell a run that was
 * read but not driven from one that was driven and stopped.
 */
#include "rawrecords/customjson_request.hpp"

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "kafka/kafkaconfig.hpp"
#include "preprocess/customjson.hpp"
#include "preprocess/request.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;

constexpr std::string_view kHandler = "preprocesscustomjson";

}  // namespace

// Given "a=1~joinidentifiers=uid,site=x", the second part matches, the text after its first "=" is
// "uid,site=x", and the cut at the next "=" leaves "uid" and "site". Without a second "=" the
// whole rest is split. Only the first matching part counts, even when it has no "=".
std::vector<std::string> customjson_join_paths(const std::string& jsoncriteria) {
  for (const auto& part : common::split(jsoncriteria, '~')) {
    if (common::ascii_lower(part).find("joinidentifiers") == std::string::npos) continue;
    const auto eq = part.find('=');
    if (eq == std::string::npos) return {};
    const std::string rest = part.substr(eq + 1);
    return common::split(rest.substr(0, rest.find('=')), ',');
  }
  return {};
}

CustomJsonRun preprocesscustomjson_run(const CustomJsonForm& f,
                                       const CustomJsonRequestServices& s) {
  CustomJsonRun run;
  const std::string cluster =
      !f.brokerhost.empty() ? f.brokerhost + ":" + std::to_string(f.brokerport) : s.bootstrap;
  const bool every = f.topicid == -999;
  if (every || f.topicid == -1)
    core::log_info(std::string(kHandler) + " ROLLBACK Stream(s) by " + std::to_string(f.maxrows) +
                       " offsets, with WindowSize=" + std::to_string(f.offset) + " offsets",
                   LogGate::Quiet);
  else
    core::log_info(std::string(kHandler) + " ROLLBACK Stream(s) for Topic=" + f.topicname +
                       " with Topicid=" + std::to_string(f.topicid) + " by " +
                       std::to_string(f.maxrows) +
                       " percentage with WindowSize=" + std::to_string(f.offset),
                   LogGate::Quiet);
  // The same flag silences the type warnings here and picks the read option for an all-topics read
  // below.
  const bool custom = f.preprocessconditions.find("custom:") != std::string::npos;
  // With custom conditions the types are not used.
  if (!custom)
    preprocess::warn_unknown_types(kHandler, common::split(f.preprocesslogic, ','),
                                   preprocess::customjson_extra_types());

  preprocess::WindowRead w;
  w.offset = f.offset;
  w.cluster = cluster;
  w.enabletls = kafka::tls_choice(f.enabletls);
  w.delay = f.delay;
  w.maxrows = f.maxrows;
  w.topicid = f.topicid;
  w.types = common::split(f.preprocesslogic, ',');
  if (every) {
    w.option = custom ? 5 : 4;
    w.topics = common::split(common::trim_white_space(f.topicname), ',');
  } else {
    w.option = 7;
    w.topics = {f.topicname};
    w.streams = common::split(common::trim_white_space(f.streamstojoin), ',');
  }
  // Stored before the read, so the result shows what was asked for whatever the read gives back.
  run.read = w;
  const WindowReadResult window = s.read(w);

  CustomJsonRequest d;
  d.myjson = streams::Preprocessdata(window.text);
  d.jsoncriteria = f.jsoncriteria;
  d.maintopic = f.preprocesstopic;
  d.preprocesslogic = f.preprocesslogic;
  d.condition = f.preprocessconditions;
  d.enabletls = kafka::tls_choice(f.enabletls);
  d.rawdataoutput = f.rawdataoutput;
  d.usemysql = f.usemysql;
  d.qelfilepath = f.qelfilepath;
  d.pathtoqelattrs = f.pathtoqelattrs;
  d.joincriteria = customjson_join_paths(f.jsoncriteria);
  d.customidentifier = f.identifier;
  d.streamstojoin = common::split(common::trim_white_space(f.streamstojoin), ',');
  d.rawtopic = f.topicname;
  d.numpartitions = every ? -1 : window.numpartitions;
  d.mainsourcetopic = f.topicname;

  const auto drive = [&] {
    // The arguments are copied before the call, so they are present in the result even when the
    // driver stops with an error.
    run.driven = d;
    if (auto done = s.drive(d); !done) run.error = std::move(done.error());
  };
  // On this path the busy mark follows the driver, and it is set even if the driver failed; on the
  // other paths it is set before anything is driven.
  if (s.KUBERNETES == "1" && !every) {
    drive();
    if (s.mark_busy) s.mark_busy();
    return run;
  }
  if (s.mark_busy) s.mark_busy();
  if (s.KUBERNETES.empty() || s.KUBERNETES == "0") {
    if (!window.text.empty())
      drive();
    else
      core::log_warn(std::string(kHandler) + " Main json is empty: " + f.topicname, LogGate::Quiet);
    return run;
  }
  core::log_warn(
      std::string(kHandler) + " KUBERNETES=" + s.KUBERNETES + ": window read but not processed",
      LogGate::None);
  return run;
}

}  // namespace tarvo::rawrecords
