// Log lines, the log stream and the log mail.
//
// Every part of TARVO logs only through this module. A log line is
//   [Sun, 13 Dec 2026 16:17:07.0420 UTC] INFO [getcreds Getting credentials]
// on standard output: local time (zone from TZ) to ten-thousandths of a second,
// the level, and the message in brackets. Each line is one write, so lines from
// concurrent tasks never mix inside a line.
//
// Gates decide whether a line is printed, by TARVODEBUG (set by start-up with
// set_tarvodebug(); empty until then):
//   LogGate::None    always printed (most ERROR/WARN lines, settings reader,
//                    token check, mail sender, log-stream sender, start-up)
//   LogGate::Quiet   printed unless TARVODEBUG is exactly "0" (most INFO lines)
//   LogGate::Debug   printed when TARVODEBUG is "1" or "2" (DEBUG dumps)
//   LogGate::Debug2  printed only when TARVODEBUG is "2"
// With TARVODEBUG "2" every printed line is also appended to
// ./tarvologs/tarvologs.txt (whole lines, also under concurrent writers).
//
// Shipping (independent of the gate): when the settings variable LOGSTREAMTOPIC
// is not empty, Ship::Stream builds the log-stream record of the line and hands
// it to the installed log shipper through a bounded queue drained by a few
// workers; Ship::StreamAndMail also hands it to the installed log mailer (its
// own bounded queue). A record that finds its queue full is dropped and
// counted; one WARN line a minute names the count. Records look like
//   {"MESSAGE":"<line>","SERVICE":"TARVO","HOST":"<TARVOHOST>","PORT":<TARVOPORT>,
//    "KAFKA_CONNECT_BOOTSTRAP_SERVERS":"<brokers>"}
// (one line, no blanks); the shipper appends "Unixtime" (add_unixtime()).
//
// Seams for other modules (install once at start-up, before serving):
//   install_log_shipper(fn)  fn(topic, record): the Kafka producer module's
//                            Writetarvocloudlogs on the shared sync producer.
//   install_log_mailer(fn)   fn(record): the mail module's sendlogemail; the
//                            subject and body rules are log_mail_subject() and
//                            log_mail_body() below.
// Without an installed shipper/mailer the record is dropped with one WARN line
// per kind ("... not available"), never pretended to be sent.
//
// GLOBALERROR: the last data-flow warning record; checkglobalerror() mails it
// every pollingtime minutes while it is set (through the installed log mailer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarvo::core {

enum class LogLevel { Info, Warn, Error, Debug };
enum class LogGate { None, Quiet, Debug, Debug2 };
enum class Ship { No, Stream, StreamAndMail };

// The level's name: "INFO", "WARN", "ERROR", "DEBUG".
std::string_view level_name(LogLevel level);

// The whole line (without line end) for a message at a time point.
std::string format_log_line(LogLevel level, std::string_view message,
                            std::chrono::system_clock::time_point when);
// Only the time part, e.g. "Sun, 13 Dec 2026 16:17:07.0420 UTC".
std::string format_log_time(std::chrono::system_clock::time_point when);

// Writes a line: prints it (and appends it to the debug file) when the gate lets
// it through, ships it as asked. Returns the formatted line, or "" when the
// line was neither printed nor shipped (it is then not formatted at all).
std::string log_line(LogLevel level, LogGate gate, std::string_view message, Ship ship = Ship::No);

inline std::string log_info(std::string_view m, LogGate g = LogGate::Quiet, Ship s = Ship::No) {
  return log_line(LogLevel::Info, g, m, s);
}
inline std::string log_warn(std::string_view m, LogGate g = LogGate::None, Ship s = Ship::No) {
  return log_line(LogLevel::Warn, g, m, s);
}
inline std::string log_error(std::string_view m, LogGate g = LogGate::None, Ship s = Ship::No) {
  return log_line(LogLevel::Error, g, m, s);
}

// A debug dump: the DEBUG line "<operation> TARVODEBUG=<level>" followed by the
// dumped text as a plain line. Gate Debug or Debug2.
void log_debug_dump(std::string_view operation, std::string_view dumped,
                    LogGate gate = LogGate::Debug);

// A plain line (no layout) on standard output, also to the debug file at "2".
void log_plain(std::string_view text, LogGate gate = LogGate::None);

// True when a line of this gate would be printed now.
bool gate_open(LogGate gate);

// TARVODEBUG as the log module sees it (start-up sets it in step 18).
void set_tarvodebug(std::string_view value);
std::string tarvodebug();

// The debug file appended to at TARVODEBUG "2".
inline constexpr std::string_view kDebugLogFile = "./tarvologs/tarvologs.txt";

// ---- log stream ------------------------------------------------------------

// The log-stream record of a whole log line, without "Unixtime", from the
// settings variables TARVOHOST, TARVOPORT and KAFKA_CONNECT_BOOTSTRAP_SERVERS.
std::string log_stream_record(std::string_view line);
std::string log_stream_record(std::string_view line, std::string_view host, std::int64_t port,
                              std::string_view brokers);

// Cuts the record's closing brace and appends ,"Unixtime":<ns>} (the shipper's step).
std::string add_unixtime(std::string_view record, std::int64_t unix_nanos);

// Ships a finished line now (as Ship::Stream / Ship::StreamAndMail would).
void ship_log_line(std::string_view line, bool mail);

using LogShipper = std::function<void(const std::string& topic, const std::string& record)>;
using LogMailer = std::function<void(const std::string& record)>;
void install_log_shipper(LogShipper shipper);
void install_log_mailer(LogMailer mailer);
bool log_mailer_installed();
// Hands a record to the installed mailer through the mail queue (no-op with a
// WARN line when no mailer is installed). Used for mails that do not depend on
// LOGSTREAMTOPIC (checkglobalerror, the start-up failure mail).
void mail_log_record(std::string record);

// Subject of a log mail for a record, from LOGSENDTOEMAILSSUBJECT and COMPANYNAME.
std::string log_mail_subject(std::string_view record, std::string_view subject_setting,
                             std::string_view company);
// Body of a log mail, from the whole LOGSENDTOEMAILS text and LOGSENDTOEMAILFOOTER.
std::string log_mail_body(std::string_view record, std::string_view emails,
                          std::string_view footer);

// ---- GLOBALERROR and its timer -------------------------------------------------

std::string GLOBALERROR();
void set_GLOBALERROR(std::string record);
// Runs fn on the warning text under the lock that GLOBALERROR() and
// checkglobalerror read it under, so a step that keeps state of its own beside
// the text (the data-flow miss count) changes both at once. fn must not log.
void with_GLOBALERROR(const std::function<void(std::string&)>& fn);

// The data-flow check: every pollingtime minutes, the first pass at once, prints
// its INFO line (gate quiet) and mails a set GLOBALERROR. Runs until stopped.
void checkglobalerror(std::stop_token stop, int pollingtime_minutes);

// ---- where lines go ------------------------------------------------------------

// Printed lines go to the installed sink instead of standard output: each call
// gets one whole line with its line end, one at a time. The sink runs under the
// output lock, so it must not log. nullptr restores standard output. The debug
// file (TARVODEBUG "2") is written either way. Returns the sink it replaced
// (nullptr for standard output), so that a caller can put it back.
using LogSink = std::function<void(std::string_view line)>;
LogSink set_log_sink(LogSink sink);

// ---- testing -----------------------------------------------------------------

// Replaces the clock of log lines (nullptr restores the system clock).
void set_log_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock);
// Waits until every record queued for shipping or mailing so far has been handed on.
void wait_log_tasks_for_testing();
// Forgets the warnings a process gives once (a missing log stream or log
// mail) or once a minute (records dropped), and the drops not yet warned of,
// so that a test can watch them from the start in any repetition.
void reset_log_warnings_for_testing();

}  // namespace tarvo::core
