# Checks that each module includes only its own headers and those of the
# modules it declares itself (DEPS or PRIVATE_DEPS). The include directories
# alone let more through: a module's folder shows its nested modules, and a
# DEPS chain shows what the modules down the chain declare.
#   cmake -DSOURCE_DIR=<project> -DMANIFEST=<build>/modules.cmake
#         ["-DEXEMPT=<module>:<owner>;..."] -P CheckModuleIncludes.cmake
# MANIFEST is written by tavro_write_module_manifest (TavroModule.cmake).
# An include "x/y.hpp" is owned by the module whose folder is the longest
# one the path starts with; a file belongs to the module of the longest
# folder it lies in, so the files of a nested module are its own. EXEMPT
# lets <module> include <owner> undeclared; an exemption no longer needed
# fails the check too, so that it goes.
cmake_minimum_required(VERSION 3.25)
include(${MANIFEST})

# Several modules may share a folder: a file listed as a source of one of
# them is that one's, any other file of the folder is theirs together.
set(folders "")
foreach(module IN LISTS TAVRO_MODULES)
  set(folder "${TAVRO_MODULE_${module}_FOLDER}")
  list(APPEND folders "${folder}")
  list(APPEND folder_modules_${folder} ${module})
  foreach(source IN LISTS TAVRO_MODULE_${module}_SOURCES)
    list(APPEND file_modules_${folder}/${source} ${module})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES folders)

# The folder of a module that holds <path>, relative to src; empty if none.
function(owning_folder path out)
  set(best "")
  string(LENGTH "${best}" best_length)
  foreach(folder IN LISTS folders)
    string(FIND "${path}" "${folder}/" at)
    string(LENGTH "${folder}" length)
    if(at EQUAL 0 AND length GREATER best_length)
      set(best "${folder}")
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.cpp"
     "${SOURCE_DIR}/src/*.hpp" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.inc"
     "${SOURCE_DIR}/src/*.in")
set(failures 0)
set(checked 0)
set(used_exemptions "")
foreach(file IN LISTS files)
  owning_folder("${file}" folder)
  if(folder STREQUAL "")
    continue()  # not a module's (the programs' entry points)
  endif()
  if(DEFINED file_modules_${file})
    set(modules ${file_modules_${file}})
  else()
    set(modules ${folder_modules_${folder}})
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(include "${CMAKE_MATCH_1}")
    owning_folder("${include}" include_folder)
    if(include_folder STREQUAL "" OR include_folder STREQUAL folder)
      continue()  # not a module's, or the file's own
    endif()
    math(EXPR checked "${checked} + 1")
    set(owners ${folder_modules_${include_folder}})
    set(declared FALSE)
    set(exempted "")
    foreach(module IN LISTS modules)
      foreach(owner IN LISTS owners)
        if(owner IN_LIST TAVRO_MODULE_${module}_DEPS)
          set(declared TRUE)
        elseif("${module}:${owner}" IN_LIST EXEMPT)
          list(APPEND exempted "${module}:${owner}")
        endif()
      endforeach()
    endforeach()
    if(declared)
      continue()
    endif()
    list(JOIN owners " or " owner_text)
    list(LENGTH modules module_count)
    if(module_count EQUAL 1)
      set(lack "which ${modules} does not declare")
    else()
      list(JOIN modules ", " module_text)
      set(lack "which none of ${module_text} declares")
    endif()
    if(exempted)
      list(APPEND used_exemptions ${exempted})
      message(STATUS "exempt: src/${file}: #include \"${include}\" is ${owner_text}'s, ${lack}")
      continue()
    endif()
    message(SEND_ERROR "src/${file}: #include \"${include}\" is ${owner_text}'s, "
                       "${lack} (DEPS or PRIVATE_DEPS)")
    math(EXPR failures "${failures} + 1")
  endforeach()
endforeach()

foreach(exemption IN LISTS EXEMPT)
  if(NOT exemption IN_LIST used_exemptions)
    message(SEND_ERROR "exemption ${exemption} is no longer needed: remove it")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
list(LENGTH files file_count)
message(STATUS "${checked} includes of other modules in ${file_count} files checked")
if(checked EQUAL 0)
  message(FATAL_ERROR "no include of one module by another found: is SOURCE_DIR right?")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} includes of undeclared modules")
endif()
