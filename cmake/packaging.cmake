# Installation of the documentation and the Debian package.
#
# Included at the end of the top-level CMakeLists.txt. `cmake --install`
# puts the binary (installed by src/), its media module (installed by
# src/platform/linux/media/, under lib/orvo-speech-transcriber/), the Vosk
# runtime libvosk.so beside the module and the en-US Vosk model under
# share/orvo-speech-transcriber/models/ (both taken at configure time from
# where scripts/setup.sh puts them under /usr/local; without them, a
# warning, and a package that leaves en-US to PocketSphinx), the
# protocol document, the record schemas, the example clients and the man
# page under the prefix;
# `cpack -G DEB` in the build folder makes orvo-speech-transcriber_*.deb,
# whose dependencies dpkg-shlibdeps finds from the libraries the binary
# and the module link, plus the English model the recogniser loads.
#
# The file is also run as a script, `cmake -DORVO_MAN_PAGE=<page> -P
# packaging.cmake`, to finish the man page that pandoc wrote: pandoc's man
# writer spells U+2026 HORIZONTAL ELLIPSIS as "\&...", and the messages the
# page quotes end in the real character.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${ORVO_MAN_PAGE}" page)
  string(REPLACE "\\&..." "\\[u2026]" page "${page}")
  file(WRITE "${ORVO_MAN_PAGE}" "${page}")
  return()
endif()

include(GNUInstallDirs)

# The en-US recogniser's runtime and model are not built here: the package
# carries the copies that scripts/setup.sh checked against
# deps/vosk-sources.json and put under /usr/local.
set(ORVO_VOSK_MODEL_NAME vosk-model-small-en-us-0.15)
set(ORVO_VOSK_LIBRARY /usr/local/lib/orvo-speech-transcriber/libvosk.so
    CACHE FILEPATH "The Vosk runtime library the package carries")
set(ORVO_VOSK_MODEL_DIR
    /usr/local/share/orvo-speech-transcriber/models/${ORVO_VOSK_MODEL_NAME}
    CACHE PATH "The en-US Vosk model folder the package carries")
if(EXISTS ${ORVO_VOSK_LIBRARY} AND EXISTS ${ORVO_VOSK_MODEL_DIR}/am/final.mdl)
  set(ORVO_PACKAGE_VOSK ON)
  install(FILES ${ORVO_VOSK_LIBRARY} DESTINATION lib/orvo-speech-transcriber)
  install(DIRECTORY ${ORVO_VOSK_MODEL_DIR}/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/orvo-speech-transcriber/models/${ORVO_VOSK_MODEL_NAME})
else()
  set(ORVO_PACKAGE_VOSK OFF)
  message(WARNING "The Vosk runtime (${ORVO_VOSK_LIBRARY}) or the en-US Vosk model "
          "(${ORVO_VOSK_MODEL_DIR}) is missing; run scripts/setup.sh and configure "
          "again. Until then the installation and the Debian package leave en-US "
          "to PocketSphinx.")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/schema/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/orvo-speech-transcriber/schema
        FILES_MATCHING PATTERN "*.schema.json")
install(FILES ${PROJECT_SOURCE_DIR}/examples/node/client.js
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/node)
install(FILES ${PROJECT_SOURCE_DIR}/examples/python/client.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/python)

# The man page, from its Markdown source, when Debian's pandoc is there.
find_program(ORVO_PANDOC pandoc)
if(ORVO_PANDOC)
  set(ORVO_MAN_SOURCE ${PROJECT_SOURCE_DIR}/docs/orvo-speech-transcriber.1.md)
  set(ORVO_MAN_PAGE ${PROJECT_BINARY_DIR}/man/orvo-speech-transcriber.1)
  add_custom_command(
    OUTPUT ${ORVO_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${ORVO_PANDOC} --standalone --to man
            "--metadata=footer:orvo-speech-transcriber ${PROJECT_VERSION}"
            --output ${ORVO_MAN_PAGE} ${ORVO_MAN_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DORVO_MAN_PAGE=${ORVO_MAN_PAGE}
            -P ${CMAKE_CURRENT_LIST_FILE}
    # -n: no name or time stamp in the archive, so rebuilds are identical.
    COMMAND gzip -9 -n -f -k ${ORVO_MAN_PAGE}
    DEPENDS ${ORVO_MAN_SOURCE} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Building the man page with pandoc"
    VERBATIM)
  add_custom_target(orvo_man_page ALL DEPENDS ${ORVO_MAN_PAGE}.gz)
  install(FILES ${ORVO_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "pandoc not found: the man page is neither built nor installed")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-speech-transcriber)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orvo-speech-transcriber maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "transcribe recorded audio to text on the local machine")
set(CPACK_PACKAGE_DESCRIPTION
    "orvo-speech-transcriber turns a recorded audio file into text entirely on \
the local machine with a Kaldi-based recogniser (Vosk) for US English and \
CMU PocketSphinx for other languages. A program starts it as a child \
process and reads its standard output line by line: every result, progress \
report and failure is one JSON object on one line. Models of further \
languages are downloaded and verified on first use.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# ICU, libcurl, libarchive, OpenSSL, PocketSphinx: whatever the binary
# links; FFmpeg: what the media module links. CPack runs dpkg-shlibdeps
# (dpkg-dev) on every dynamically linked ELF file of the package, the
# module included.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The en-US model is loaded from its files, not linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us")
include(CPack)

if(ORVO_BUILD_TESTS)
  # Builds the package, unpacks it into a scratch root and runs `check` from
  # there; also installs with `cmake --install` under a scratch prefix.
  add_test(NAME package_deb
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/schema/deb_package_test.py
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/docs/schema
                   $<IF:$<BOOL:${ORVO_PANDOC}>,with-man-page,without-man-page>
                   $<IF:$<BOOL:${ORVO_PACKAGE_VOSK}>,with-vosk,without-vosk>
                   ${PROJECT_SOURCE_DIR}/deps/vosk-sources.json)
  set_tests_properties(package_deb PROPERTIES LABELS package)
endif()
