// sandboxctl's commands on the system configuration of the sandbox appliance.
#pragma once

namespace sandbox {

// Replaces the system configuration with the sample one.
void WriteSampleConfiguration();

// Runs `sandboxctl check`: exit status 0 when the state can serve (its database
// opens and a login of its password file, or "admin" while it has none, is an
// administrator of its configuration), else 1 with the reason on standard error.
int CheckCommand(int argc, char** argv);

// Runs `sandboxctl config ...` (argv[0] is "config"); returns the exit status.
int ConfigCommand(int argc, char** argv);

}  // namespace sandbox
