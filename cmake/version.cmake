# The program's one version: the project's VERSION, refined by `git describe` when the tree is
# a git checkout. A tag "vX.Y.Z" on the commit gives X.Y.Z; commits after such a tag give
# X.Y.Z+N.gHASH; without a tag, the project version with +git.HASH. HX_VERSION holds it.
set(HX_VERSION "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --always --abbrev=7
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE describe
                  RESULT_VARIABLE describe_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(describe_rc EQUAL 0 AND NOT describe STREQUAL "")
    if(describe MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
      set(HX_VERSION "${CMAKE_MATCH_1}")
    elseif(describe MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-g([0-9a-f]+)$")
      set(HX_VERSION "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
    elseif(describe MATCHES "^[0-9a-f]+$")
      set(HX_VERSION "${PROJECT_VERSION}+git.${describe}")
    endif()
    # A new commit or checkout moves HEAD's log: configure again so the version follows.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --absolute-git-dir
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE git_dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${git_dir}/logs/HEAD")
      set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                   "${git_dir}/logs/HEAD")
    endif()
  endif()
endif()
message(STATUS "Corvane version ${HX_VERSION}")
