/*
 * Wraps a text in one of four error shapes and appends the result to a reply. The string-returning
 * functions own the shapes and the write functions only pass their result on, so a shape changes
 * in one place. None of them sets a status.
 */
#include "http/reply.hpp"

#include "http/routes.hpp"
#include "json/json.hpp"

namespace tarvo::http {

std::string error_object(std::string_view text) {
  return "{\"ERROR\":" + json::quote(text) + "}";
}

std::string error_object_text(std::string_view text) {
  return "{\"ERROR\":" + json::quote_text(text) + "}";
}

std::string spaced_error_object(std::string_view text) {
  return "{\"ERROR\": " + json::quote(text) + "}";
}

std::string error_line(std::string_view text) {
  std::string out = "ERROR: ";
  out += text;
  return out;
}

void write_error(Reply& reply, std::string_view text) {
  reply.write(error_object(text));
}

void write_error_text(Reply& reply, std::string_view text) {
  reply.write(error_object_text(text));
}

void write_spaced_error(Reply& reply, std::string_view text) {
  reply.write(spaced_error_object(text));
}

void write_error_line(Reply& reply, std::string_view text) {
  reply.write(error_line(text));
}

std::string admin_only_reply(std::string_view admin_action) {
  // With "retrieve stats" this starts "Only TARVO administrators can retrieve stats."; the action
  // needs no final period.
  std::string text = "Only TARVO administrators can ";
  text += admin_action;
  text += ".  Contact your ZUNDA-TARVO administrator to get a valid token.";
  return error_object(text);
}

}  // namespace tarvo::http
