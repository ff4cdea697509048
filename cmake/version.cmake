# The build's version metadata, in one place: the plug-in's Version command and
# help read it (src/common/app/build_info.hpp.in) and the Windows version
# resource carries it (src/plugin/entry/platform-fendrel-plugin.rc.in).
set(FENDREL_FILE_VERSION_MAJOR 1)
set(FENDREL_FILE_VERSION_MINOR 0)
set(FENDREL_FILE_VERSION_PATCH 794)
set(FENDREL_FILE_VERSION_BUILD 0)
set(FENDREL_PRODUCT_VERSION_TEXT "1.0.794")
set(FENDREL_FILE_DESCRIPTION "platform-fendrel-plugin")
set(FENDREL_ORIGINAL_FILENAME "platform-fendrel-plugin.exe")
set(FENDREL_PRODUCT_NAME "Talvora")
set(FENDREL_COMPANY_NAME "Talvora")
set(FENDREL_LEGAL_COPYRIGHT "Copyright (C) 2025 Talvora. All rights reserved.")
set(FENDREL_LANGUAGE "0409")   # US English
set(FENDREL_CHARSET "04B0")    # Unicode
# RFC 1123 with a numeric zone.
set(FENDREL_COMPILED_ON "Tue, 09 Dec 2025 12:08:15 +0000")
set(FENDREL_BUILD_SHA "")
