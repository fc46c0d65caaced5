// The data folder is the user's own: data_dir() creates it 0700, and the
// start closes a folder that earlier versions left open.
#pragma once

namespace tarvo {

// The data folder 0700, and in it every folder without the group's and
// others' rights and every file 0600 (or less). Links are not followed.
void make_data_folder_private();

}  // namespace tarvo
