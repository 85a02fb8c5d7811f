#include "cli/daemon_texts.h"

#include <string_view>

#include <fmt/format.h>

#include "util/log.h"
#include "util/resources.h"

namespace quorvanel::cli::daemon {

namespace {

constexpr const char* kRunKey = "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Fills a service template. The program path goes in last, so braces in a path are
// never taken for a placeholder.
std::string fill(std::string_view tmpl, const std::string& program, std::uint16_t port) {
  std::string text(tmpl);
  replace_all(text, "{port}", std::to_string(port));
  replace_all(text, "{log_variable}", log::kFilterVariable);
  replace_all(text, "{program}", program);
  return text;
}

// systemd splits ExecStart at blanks, expands '%' specifiers and '$' variables, and
// reads C escapes; a plain path needs none of this.
std::string systemd_word(const std::string& path) {
  std::string out;
  bool quote = false;
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        quote = true;
        break;
      case '"':
        out += "\\\"";
        quote = true;
        break;
      case '\'':
        out += c;
        quote = true;
        break;
      case ' ':
      case '\t':
      case '\n':
        out += c;
        quote = true;
        break;
      default:
        out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string xml_text(const std::string& s) {
  std::string out;
  for (char c : s) {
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
      default:
        out += c;
    }
  }
  return out;
}

// PowerShell ends a single-quoted string at any of its four single-quote characters;
// doubling one keeps it literal.
std::string ps_single_quoted_body(const std::string& s) {
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    for (std::string_view q : kQuotes) {
      if (s.compare(i, q.size(), q) == 0) {
        out.append(q).append(q);
        i += q.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// Inside a double-quoted PowerShell string '`' and '$' (and the double quotes) are
// special; a backtick before each keeps it literal.
std::string ps_double_quoted_body(const std::string& s) {
  static constexpr std::string_view kSpecial[] = {"`", "$", "\"", "\u201C", "\u201D", "\u201E"};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    for (std::string_view q : kSpecial) {
      if (s.compare(i, q.size(), q) == 0) {
        out.append("`").append(q);
        i += q.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

}  // namespace

std::string systemd_unit(const std::string& installed_program, std::uint16_t port) {
  return fill(resources::get("service/quorvanel.service"), systemd_word(installed_program), port);
}

std::string launchd_plist(const std::string& installed_program, std::uint16_t port) {
  return fill(resources::get("service/quorvanel.server.plist"), xml_text(installed_program), port);
}

std::string windows_run_value(const std::string& installed_program, std::uint16_t port) {
  return fmt::format("{} mcp --port {}", installed_program, port);
}

std::string windows_register_command(const std::string& installed_program, std::uint16_t port) {
  // The outer PowerShell reads the double-quoted text first, then the inner one the
  // single-quoted value inside it: escape for the inner reading, then for the outer.
  const std::string value = ps_double_quoted_body(ps_single_quoted_body(windows_run_value(installed_program, port)));
  return fmt::format(
      "powershell -Command \"New-ItemProperty -Path {} -Name Quorvanel -Value '{}' -PropertyType String -Force\"",
      kRunKey, value);
}

std::string windows_start_command(const std::string& program, std::uint16_t port) {
  return fmt::format("Start-Process -WindowStyle Hidden '{}' -ArgumentList 'mcp','--port','{}'",
                     ps_single_quoted_body(program), port);
}

std::string windows_unregister_command() {
  return fmt::format("Remove-ItemProperty -Path {} -Name Quorvanel -ErrorAction SilentlyContinue", kRunKey);
}

std::string windows_stop_command(unsigned long own_pid) {
  return fmt::format(
      "Get-Process quorvanel -ErrorAction SilentlyContinue | Where-Object {{ $_.Id -ne {} }} | Stop-Process -Force",
      own_pid);
}

std::string windows_status_command(unsigned long own_pid) {
  return fmt::format(
      "Get-Process quorvanel -ErrorAction SilentlyContinue | Where-Object {{ $_.Id -ne {} }} | "
      "Select-Object -ExpandProperty Id",
      own_pid);
}

}  // namespace quorvanel::cli::daemon
