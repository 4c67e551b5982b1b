# Makes the Windows Installer package from the Windows build:
#   cmake -DVERSION=1.2.3 -DBIN_DIR=... -DSOURCE_DIR=... -DOUTPUT=....msi
#         -DWIXL=... -DMSIBUILD=... -P BuildMsi.cmake
# wixl (msitools) writes the package from tavro.wxs.in; msibuild then adds
# what wixl 0.101 cannot express: a configuration that upgrades never
# overwrite and uninstalling never removes, the access rules of the data
# folder, and the services' recovery after a failure.
foreach(variable VERSION BIN_DIR SOURCE_DIR OUTPUT WIXL MSIBUILD)
  if(NOT ${variable})
    message(FATAL_ERROR "BuildMsi.cmake needs -D${variable}=...")
  endif()
endforeach()

# wixl takes sources relative to the folder of the .wxs.
get_filename_component(wxs_dir ${OUTPUT} DIRECTORY)
file(RELATIVE_PATH BIN_DIR ${wxs_dir} ${BIN_DIR})
file(RELATIVE_PATH SOURCE_DIR ${wxs_dir} ${SOURCE_DIR})

# key, program, service name (also the display name, the description and
# the event-log source, as the program reports under it), and the fixed
# component GUIDs of its automatic and its manual installation.
set(services
    "scanner|scanner_service|Barcode scanner extencion|3112F9AA-5AA0-4F05-9ABB-825BF099D04D|F7D32419-4467-44BA-B048-D61FA5743740"
    "card_reader|card_reader_service|Card reader extencion|E7F25136-7FFD-44DD-86A4-DF90B464DE61|759769FD-3878-4460-A12D-1243E8F5F82A"
    "mix|mix_service|Card reader & barcode scanner extencion|A4E15F0E-8A28-4CEC-86D7-05A0CC261B99|B8B71A0C-4A43-4581-A1D6-5ACDF3239B7D")

# Windows Installer takes a service's program from its component's key file,
# and the start type is fixed in the table: so each service has two
# components holding the same program, of which the SERVICE property lets
# exactly one install. The chosen one starts with Windows and at once; the
# others start only when asked, so that no two fight over the port.
set(SERVICE_COMPONENTS "")
set(SERVICE_REFS "")
set(sql_conditions "")
set(sql_failure "")
foreach(entry IN LISTS services)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 key)
  list(GET fields 1 program)
  list(GET fields 2 plain_name)
  list(GET fields 3 auto_guid)
  list(GET fields 4 manual_guid)
  string(REPLACE "&" "&amp;" name "${plain_name}")
  foreach(variant auto manual)
    set(id ${key}_${variant})
    if(variant STREQUAL "auto")
      set(guid ${auto_guid})
      set(condition "SERVICE=\"${key}\"")
      set(start auto)
      set(control_start " Start=\"install\"")
    else()
      set(guid ${manual_guid})
      set(condition "SERVICE<>\"${key}\"")
      set(start demand)
      set(control_start "")
    endif()
    string(APPEND SERVICE_COMPONENTS "\
          <Component Id=\"${id}\" Guid=\"${guid}\" Win64=\"yes\">
            <File Id=\"${id}.exe\" Name=\"${program}.exe\" Source=\"${BIN_DIR}/${program}.exe\" KeyPath=\"yes\" />
            <ServiceInstall Id=\"${id}\" Name=\"${name}\" DisplayName=\"${name}\" Description=\"${name}\"
                            Type=\"ownProcess\" Start=\"${start}\" ErrorControl=\"normal\" Vital=\"yes\"
                            Arguments='-confFilePath \"[DATADIR]conf.json\"' />
            <ServiceControl Id=\"${id}\" Name=\"${name}\"${control_start} Stop=\"both\" Remove=\"uninstall\" Wait=\"yes\" />
            <RegistryKey Root=\"HKLM\" Key=\"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\${name}\"
                         ForceDeleteOnUninstall=\"yes\">
              <RegistryValue Name=\"EventMessageFile\" Type=\"string\" Value=\"[#${id}.exe]\" />
              <RegistryValue Name=\"TypesSupported\" Type=\"integer\" Value=\"7\" />
            </RegistryKey>
          </Component>
")
    string(APPEND SERVICE_REFS "      <ComponentRef Id=\"${id}\" />\n")
    # wixl writes no component conditions, and no removal of the event
    # source's key ("-": the key and all below it, on uninstalling).
    list(APPEND sql_conditions
         "UPDATE `Component` SET `Condition` = '${condition}' WHERE `Component` = '${id}'"
         "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('${id}_source', 2, 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\${plain_name}', '-', '${id}')")
    # Restarted 5 s after each of the first two failures and a minute after
    # any later one in a day; a stop with an error counts as a failure.
    list(APPEND sql_failure
         "INSERT INTO `MsiServiceConfigFailureActions` (`MsiServiceConfigFailureActions`, `Name`, `Event`, `ResetPeriod`, `Actions`, `DelayActions`, `Component_`) VALUES ('${id}', '${plain_name}', 1, 86400, '1[~]1[~]1', '5000[~]5000[~]60000', '${id}')"
         "INSERT INTO `MsiServiceConfig` (`MsiServiceConfig`, `Name`, `Event`, `ConfigType`, `Argument`, `Component_`) VALUES ('${id}', '${plain_name}', 1, 4, '1', '${id}')")
  endforeach()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/tavro.wxs.in ${OUTPUT}.wxs @ONLY)
file(REMOVE ${OUTPUT} ${OUTPUT}.tmp)
execute_process(COMMAND ${WIXL} --arch x64 --output ${OUTPUT}.tmp ${OUTPUT}.wxs
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl failed (${status}):\n${errors}")
endif()

# Component attributes: 256 is wixl's 64-bit flag; 128 never overwrite, 16
# permanent. The configuration may have been edited; the log folder may
# hold the logs.
# Access rules, as Windows Installer sets them (in place of any others): the
# data folder, the log folder and the configuration belong to SYSTEM and the
# administrators; users may read them. Users may otherwise make folders and
# files under ProgramData, which could hand a service running as
# LocalSystem another configuration. 268435456 is GENERIC_ALL; -1610612736
# GENERIC_READ | GENERIC_EXECUTE.
set(sql
    "UPDATE `Component` SET `Attributes` = 400 WHERE `Component` = 'configuration'"
    "UPDATE `Component` SET `Attributes` = 272 WHERE `Component` = 'logs'"
    "CREATE TABLE `LockPermissions` (`LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `Domain` CHAR(255), `User` CHAR(255) NOT NULL, `Permission` LONG PRIMARY KEY `LockObject`, `Table`, `Domain`, `User`)"
    "CREATE TABLE `MsiServiceConfigFailureActions` (`MsiServiceConfigFailureActions` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL, `Event` SHORT NOT NULL, `ResetPeriod` LONG, `RebootMessage` CHAR(255) LOCALIZABLE, `Command` CHAR(255), `Actions` CHAR(255), `DelayActions` CHAR(255), `Component_` CHAR(72) NOT NULL PRIMARY KEY `MsiServiceConfigFailureActions`)"
    "CREATE TABLE `MsiServiceConfig` (`MsiServiceConfig` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL, `Event` SHORT NOT NULL, `ConfigType` LONG NOT NULL, `Argument` CHAR(0), `Component_` CHAR(72) NOT NULL PRIMARY KEY `MsiServiceConfig`)"
    # After InstallServices (5800), before StartServices (5900).
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('MsiConfigureServices', 5850)"
    # wixl puts custom actions after InstallFinalize whatever they say: the
    # choice of the service must be made before the launch conditions look
    # at it, in the interface's sequence as in the execution's.
    "UPDATE `InstallExecuteSequence` SET `Sequence` = 51 WHERE `Action` = 'ServiceFromEarlierInstallation'"
    "UPDATE `InstallExecuteSequence` SET `Sequence` = 52 WHERE `Action` = 'ServiceByDefault'"
    "INSERT INTO `InstallUISequence` (`Action`, `Condition`, `Sequence`) VALUES ('ServiceFromEarlierInstallation', 'NOT SERVICE AND SAVED_SERVICE', 51)"
    "INSERT INTO `InstallUISequence` (`Action`, `Condition`, `Sequence`) VALUES ('ServiceByDefault', 'NOT SERVICE', 52)"
    # Passed from the interface to the elevated execution.
    "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED<semicolon>WIX_UPGRADE_DETECTED<semicolon>SERVICE' WHERE `Property` = 'SecureCustomProperties'"
    # A service that cannot be installed fails the installation (vital, 0x8000,
    # with normal error control, 1).
    "UPDATE `ServiceInstall` SET `ErrorControl` = 32769")
foreach(object "DATADIR|CreateFolder" "LOGDIR|CreateFolder" "conf.json|File")
  string(REPLACE "|" ";" fields "${object}")
  list(GET fields 0 lock_object)
  list(GET fields 1 table)
  foreach(rule "SYSTEM|268435456" "Administrators|268435456" "Users|-1610612736")
    string(REPLACE "|" ";" rule "${rule}")
    list(GET rule 0 user)
    list(GET rule 1 permission)
    list(APPEND sql
         "INSERT INTO `LockPermissions` (`LockObject`, `Table`, `User`, `Permission`) VALUES ('${lock_object}', '${table}', '${user}', ${permission})")
  endforeach()
endforeach()
list(APPEND sql ${sql_conditions} ${sql_failure})

# (A CMake list cannot hold a semicolon.)
foreach(query IN LISTS sql)
  string(REPLACE "<semicolon>" ";" query "${query}")
  execute_process(COMMAND ${MSIBUILD} ${OUTPUT}.tmp -q "${query}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "msibuild failed (${status}) on\n  ${query}\n${out}")
  endif()
endforeach()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
