// One running program per profile (its data folder): the first start holds
// a lock in the folder and listens on a socket beside it; a later start
// asks it to bring its window to the front and exits.
#pragma once
#include <string>

namespace larko {

enum class InstanceRole { Primary, HandedOver, Failed };

// Takes the profile's lock. Primary: this process runs the program (its
// socket is listening; raise requests present the main window once there
// is one). HandedOver: another process runs it and was asked to come to the
// front. Failed: neither (`error` says why).
InstanceRole claim_instance(const std::string& data_dir, std::string& error);
// Presents the main window if a later start asked before it existed.
void present_if_asked();

}  // namespace larko
