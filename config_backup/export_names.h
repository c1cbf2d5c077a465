// Names shared by the export worker and the handlers that read its record.
#pragma once

#include "common/error_code.h"

inline constexpr char kExportOwner[] = "@administrators";
inline constexpr char kExportIdPrefix[] = "confbkp_bkp_";
inline constexpr char kExportFolderName[] = "config_export";
inline constexpr char kExportFileName[] = "tempConfig.cfx";
inline constexpr char kPropCfxPath[] = "cfx_path";
inline constexpr char kPropCfxFolder[] = "cfx_folder";
inline constexpr char kPropErrCode[] = "err_code";
inline constexpr int kErrNoTempFolder = 4436;
