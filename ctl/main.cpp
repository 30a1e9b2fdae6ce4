// skelvoctl: the operators' control program. Sends one command to a running skelvoserv through
// its control socket and prints the answer.

#include <iostream>

#include "ctl/control_client.h"

namespace {

constexpr int kTimeoutMilliseconds = 5000;

}  // namespace

int main(int argc, char** argv) {
  CtlArguments arguments;
  const std::string wrong = read_ctl_arguments(argc, argv, &arguments);
  if (!wrong.empty()) {
    std::cerr << "skelvoctl: " << wrong << '\n';
    print_ctl_usage(std::cerr);
    return 2;
  }
  if (arguments.help) {
    print_ctl_usage(std::cout);
    return 0;
  }
  const ControlReply reply = ask_server(arguments.socket, arguments.line, kTimeoutMilliseconds);
  if (!reply.reached) {
    std::cerr << "skelvoctl: " << reply.failure << '\n';
    return 1;
  }
  for (const std::string& line : reply.body) std::cout << line << '\n';
  if (!reply.refusal.empty()) {
    std::cerr << "skelvoctl: refused: " << reply.refusal << '\n';
    return 3;
  }
  return 0;
}
