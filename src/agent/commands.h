#pragma once

#include <string>
#include <vector>

namespace zolmer::agent {

// The client commands, each taking the arguments after its word. They print their results and
// return, or end the process: status 1 through the logger's fatal path, status 2 for a flag error.

// `zolmer up [routes]`: publishes HTTP services and remembers them. Never returns.
void Up(const std::vector<std::string>& args);
// `zolmer tcp PORT` and `zolmer udp PORT`: publish one raw port. Never return.
void Tcp(const std::vector<std::string>& args);
void Udp(const std::vector<std::string>& args);
// `zolmer agent`: the scriptable client with explicit flags; writes no configuration.
void Main(const std::vector<std::string>& args);
// `zolmer login [relay] -token T`: saves the relay, transport and token.
void Login(const std::vector<std::string>& args);
// `zolmer logout`: removes the saved configuration.
void Logout(const std::vector<std::string>& args);
// `zolmer status`: shows the saved relay, a masked key, the transport and the routes.
void Status(const std::vector<std::string>& args);
// `zolmer service`: writes a systemd user unit that keeps `zolmer up` running and enables it.
void Service(const std::vector<std::string>& args);

// The token as `status` shows it: "(none)", the first 8 and last 4 bytes of a token longer than
// 12 bytes, or four bullets.
std::string MaskToken(const std::string& token);

// The executable path as one word of a systemd ExecStart line: unchanged when it holds only
// ordinary characters, otherwise quoted with its specials escaped.
std::string SystemdQuote(const std::string& path);

// An argument after the executable on that line: quoted the same way, with "$" doubled, since
// systemd expands variables in those words.
std::string SystemdArgument(const std::string& arg);

}  // namespace zolmer::agent
