# The Windows Installer package and the code signing of what it carries.
# Included by installer/CMakeLists.txt and by the test that builds a signed
# package from a built tree (tests/installer/signed_package), so that both
# go the same way. Needs OV_PRODUCT_NAME, OV_COMPANY_NAME and
# OV_PRODUCT_ROOT.
#
# Signing is on when OV_SIGNING_PKCS12 names the publisher's PKCS#12 file
# (certificate, its chain and the key). Its password is read at build time
# from the environment variable OV_SIGNING_PASSWORD, by the signing step
# itself: it never enters the cache, the generated build files or a command
# line.

set(OV_SIGNING_PKCS12 "" CACHE FILEPATH
  "PKCS#12 file of the publisher's code-signing certificate and key; empty: nothing is signed")
set(OV_SIGNING_TIMESTAMP_URL "" CACHE STRING
  "RFC 3161 timestamp server the signatures are timestamped by; empty: no timestamp")

# A password given to CMake would be written into the cache in plain text.
if(DEFINED CACHE{OV_SIGNING_PASSWORD} OR DEFINED OV_SIGNING_PASSWORD)
  unset(OV_SIGNING_PASSWORD CACHE)
  message(FATAL_ERROR "OV_SIGNING_PASSWORD is read from the build's environment, never from CMake: "
                      "it was removed from the cache; set it in the environment of `cmake --build`")
endif()

if(OV_SIGNING_PKCS12)
  if(NOT IS_ABSOLUTE "${OV_SIGNING_PKCS12}" OR NOT EXISTS "${OV_SIGNING_PKCS12}")
    message(FATAL_ERROR "OV_SIGNING_PKCS12: no file ${OV_SIGNING_PKCS12} (an absolute path is needed)")
  endif()
  find_program(OV_OSSLSIGNCODE osslsigncode)
  if(NOT OV_OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode (Debian package osslsigncode) signs the package; scripts/deps.sh installs it")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(OV_SIGNING_TIMESTAMP_URL)
    set(_ov_timestamp "timestamped by ${OV_SIGNING_TIMESTAMP_URL}")
  else()
    set(_ov_timestamp "without a timestamp: the signatures end with the certificate")
  endif()
  message(STATUS "Code signing: on, with ${OV_SIGNING_PKCS12}, ${_ov_timestamp}")
else()
  message(STATUS "Code signing: off (OV_SIGNING_PKCS12 is not set); the executables, the DLL and the .msi are not signed")
endif()

find_program(OV_WIXL wixl)
if(NOT OV_WIXL)
  message(FATAL_ERROR "wixl (Debian package wixl) builds the .msi; scripts/deps.sh installs it")
endif()
find_program(OV_MSIBUILD msibuild)
if(NOT OV_MSIBUILD)
  message(FATAL_ERROR "msibuild (Debian package msitools) completes the .msi; scripts/deps.sh installs it")
endif()

# The functions are called from other folders of the build too: what they
# need is in the cache.
set(OV_PACKAGE_FILES_DIR ${CMAKE_BINARY_DIR}/package-files CACHE INTERNAL "The files the package carries")
if(OV_SIGNING_PKCS12)
  set(OV_SIGN_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "The Python of the signing step")
endif()

# When the signing settings change, what was built with the former ones
# goes at once: make would take an unsigned package for up to date once
# signing is turned on, and a failed signing would leave it in place.
set(_ov_signing_settings "${OV_SIGNING_PKCS12}|${OV_SIGNING_TIMESTAMP_URL}|${OV_PRODUCT_NAME}")
if(DEFINED CACHE{OV_SIGNING_BUILT_WITH} AND NOT OV_SIGNING_BUILT_WITH STREQUAL _ov_signing_settings)
  file(REMOVE_RECURSE ${OV_PACKAGE_FILES_DIR})
  set_property(GLOBAL PROPERTY OV_SIGNING_CHANGED TRUE)
endif()
set(OV_SIGNING_BUILT_WITH "${_ov_signing_settings}" CACHE INTERNAL "The signing settings the package was built with")

# The command line that signs <input> into <output> (SHA-256, with the
# timestamp when one is set), or copies it when signing is off.
function(_ov_sign_command out input output)
  if(OV_SIGNING_PKCS12)
    set(${out} ${OV_SIGN_PYTHON} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ov_sign.py
        ${OV_OSSLSIGNCODE} ${OV_SIGNING_PKCS12} ${OV_PRODUCT_NAME} ${input} ${output} ${OV_SIGNING_TIMESTAMP_URL}
        PARENT_SCOPE)
  else()
    set(${out} ${CMAKE_COMMAND} -E copy ${input} ${output} PARENT_SCOPE)
  endif()
endfunction()

# ov_package_files(<target> <updater.exe> <cleaner.exe> <actions.dll> [<dependency>...]):
# the files the package carries, signed when signing is on (else copied as
# they are), into package-files/ of the build tree, by <target>. Once per
# build tree.
function(ov_package_files target updater cleaner actions)
  set(outputs)
  if(OV_SIGNING_PKCS12)
    set(verb Signing)
  else()
    set(verb Copying)
  endif()
  foreach(input ${updater} ${cleaner} ${actions})
    cmake_path(GET input FILENAME name)
    set(output ${OV_PACKAGE_FILES_DIR}/${name})
    _ov_sign_command(sign ${input} ${output})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${OV_PACKAGE_FILES_DIR}
      COMMAND ${sign}
      # A renewed certificate in the same file signs everything again.
      DEPENDS ${input} ${OV_SIGNING_PKCS12} ${ARGN}
      COMMENT "${verb} ${name} for the package"
      VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
  set_property(GLOBAL PROPERTY OV_PACKAGE_FILES_TARGET ${target})
  set_property(GLOBAL PROPERTY OV_PACKAGE_FILES ${outputs})
endfunction()

# ov_msi(<target> <file> <version>): builds the package of the given
# version from the files of ov_package_files into <file>, signed when
# signing is on.
function(ov_msi target file version)
  get_property(files_target GLOBAL PROPERTY OV_PACKAGE_FILES_TARGET)
  get_property(files GLOBAL PROPERTY OV_PACKAGE_FILES)
  if(NOT files_target)
    message(FATAL_ERROR "ov_msi: ov_package_files first")
  endif()
  # The product root's permissions: full control for the system and
  # administrators, read and run for users, protected from inheritance.
  set(root_sddl "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")
  # The package's install root is the service's compiled-in product root.
  string(REPLACE "/" "\\" root "${OV_PRODUCT_ROOT}\\")
  cmake_path(GET file PARENT_PATH folder)
  cmake_path(GET file FILENAME name)
  cmake_path(SET wxs NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../installer/package.wxs")
  # Built aside and signed (or copied) into place: a failed step leaves no
  # package that looks finished.
  get_property(changed GLOBAL PROPERTY OV_SIGNING_CHANGED)
  if(changed)
    file(REMOVE ${file})
  endif()
  set(unsigned ${OV_PACKAGE_FILES_DIR}/${name})
  _ov_sign_command(sign ${unsigned} ${file})
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${OV_WIXL} -a x64 -o ${unsigned}
            -D Version=${version}
            -D ProductName=${OV_PRODUCT_NAME}
            -D Manufacturer=${OV_COMPANY_NAME}
            -D ProductRoot=${root}
            # wixl takes source files relative to its working folder.
            -D BinDir=package-files
            -D ActionsDll=package-files/OvPackageActions.dll
            ${wxs}
    # wixl drops the service's Vital attribute (ErrorControl 1): the
    # vital flag 0x8000 makes the install fail, and roll back, when the
    # service cannot be registered, instead of ending without it.
    COMMAND ${OV_MSIBUILD} ${unsigned}
            -q "UPDATE `ServiceInstall` SET `ErrorControl` = 32769 WHERE `ServiceInstall` = 'UpdaterService'"
    # wixl has no element for permissions: the product root gets its list
    # from the MsiLockPermissionsEx table (Windows Installer 5.0), when
    # CreateFolders makes it. Only the system and administrators may write
    # where the service keeps its pin and stages checked files, whatever the
    # folder above grants (nothing is inherited from it); users may read
    # and run the client.
    COMMAND ${OV_MSIBUILD} ${unsigned}
            -q "CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, `LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `SDDLText` LONGCHAR NOT NULL, `Condition` CHAR(255) PRIMARY KEY `MsiLockPermissionsEx`)"
    COMMAND ${OV_MSIBUILD} ${unsigned}
            -q "INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('ProductRootPermissions', 'TARGETDIR', 'CreateFolder', '${root_sddl}')"
    # An installation by an administrator replaces the publisher's pin: the
    # record goes, and the service pins afresh at its next check (the
    # required publisher of this build, else the installed client's signer).
    # wixl writes RemoveFile rows for folders only.
    COMMAND ${OV_MSIBUILD} ${unsigned}
            -q "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveSignerPin', 'Updater', 'signer-pin.txt', 'UPDATERDIR', 1)"
    # The signature goes in last: it covers the tables and the cabinet.
    COMMAND ${sign}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${unsigned}
    DEPENDS ${wxs} ${files} ${OV_SIGNING_PKCS12}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Building ${file}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file})
  add_dependencies(${target} ${files_target})
endfunction()
