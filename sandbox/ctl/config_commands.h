// sandboxctl's commands on the system configuration of the sandbox appliance.
#pragma once

namespace sandbox {

// Replaces the system configuration with the sample one.
void WriteSampleConfiguration();

// Runs `sandboxctl config ...` (argv[0] is "config"); returns the exit status.
int ConfigCommand(int argc, char** argv);

}  // namespace sandbox
