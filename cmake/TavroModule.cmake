# Warning flags apply to our own targets only and never leak into what links them.
function(tavro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  if(TAVRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One static library per module folder.
#   tavro_module(<name> SOURCES ... [POSIX ...] [WIN32 ...] [DEPS ...] [PRIVATE_DEPS ...]
#                [CONFIGURE <header>.in ...])
# POSIX / WIN32 list the platform backends (*_posix.cpp / *_win32.cpp).
# CONFIGURE lists header templates made into <header> in the build tree.
#
# A module sees its own folder and the folders of the modules it declares,
# DEPS to its dependents as well, PRIVATE_DEPS to itself only, and nothing
# else of src. Headers are included by their path from src, so a module's
# include directory, ${CMAKE_BINARY_DIR}/include/<name>, holds just that
# path: <folder relative to src> is a link to the module's folder. A nested
# module (card_reader/tlv) gets its own link and sees nothing of its parent.
function(tavro_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;WIN32;DEPS;PRIVATE_DEPS;CONFIGURE" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(WIN32)
    list(APPEND sources ${ARG_WIN32})
  else()
    list(APPEND sources ${ARG_POSIX})
  endif()

  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(include_dir ${CMAKE_BINARY_DIR}/include/${name})
  tavro_link_folder(${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${folder})
  set(include_dirs ${include_dir})
  if(ARG_CONFIGURE)
    # Apart from the link, which leads into the source tree.
    set(generated_dir ${CMAKE_BINARY_DIR}/generated/${name})
    foreach(template IN LISTS ARG_CONFIGURE)
      string(REGEX REPLACE "\\.in$" "" header ${template})
      configure_file(${template} ${generated_dir}/${folder}/${header} @ONLY)
    endforeach()
    list(APPEND include_dirs ${generated_dir})
  endif()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${include_dirs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    tavro_warnings(${name})
  else()
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "tavro_module(${name}): a module without sources has no PRIVATE_DEPS")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_dirs})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  # For tavro_write_module_manifest.
  set_property(GLOBAL APPEND PROPERTY TAVRO_MODULES ${name})
  set_target_properties(${name} PROPERTIES
    TAVRO_FOLDER "${folder}"
    TAVRO_DEPS "${ARG_DEPS};${ARG_PRIVATE_DEPS}"
    TAVRO_SOURCES "${ARG_SOURCES};${ARG_POSIX};${ARG_WIN32}")
endfunction()

# Makes <link> a symbolic link to the folder <original>, with the folders
# above it. Where links cannot be made (Windows without the right to), the
# folder's headers are copied instead, and a header changed later is seen
# only after the next configure.
function(tavro_link_folder original link)
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(current STREQUAL original)
      return()
    endif()
  endif()
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${original} ${link} SYMBOLIC COPY_ON_ERROR)
  if(NOT IS_SYMLINK ${link})
    # COPY_ON_ERROR copies a folder without its content.
    file(COPY ${original}/ DESTINATION ${link} FILES_MATCHING PATTERN "*.hpp" PATTERN "*.inc")
  endif()
endfunction()

# Writes, for each module, a CMake script that sets
#   TAVRO_MODULES                the modules' names
#   TAVRO_MODULE_<name>_FOLDER   its folder, relative to src
#   TAVRO_MODULE_<name>_DEPS     what it declares: DEPS and PRIVATE_DEPS
#   TAVRO_MODULE_<name>_SOURCES  its sources (all platforms'), relative to its folder
# for the check of what modules include (cmake/CheckModuleIncludes.cmake).
# Called once every module is made.
function(tavro_write_module_manifest file)
  get_property(modules GLOBAL PROPERTY TAVRO_MODULES)
  set(content "# Made by tavro_write_module_manifest (cmake/TavroModule.cmake).\n")
  string(APPEND content "set(TAVRO_MODULES \"${modules}\")\n")
  foreach(module IN LISTS modules)
    get_target_property(folder ${module} TAVRO_FOLDER)
    get_target_property(deps ${module} TAVRO_DEPS)
    get_target_property(sources ${module} TAVRO_SOURCES)
    list(FILTER deps EXCLUDE REGEX "^$")
    list(FILTER sources EXCLUDE REGEX "^$")
    string(APPEND content "set(TAVRO_MODULE_${module}_FOLDER \"${folder}\")\n"
                          "set(TAVRO_MODULE_${module}_DEPS \"${deps}\")\n"
                          "set(TAVRO_MODULE_${module}_SOURCES \"${sources}\")\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()
