# Writes a help2man include file holding each subcommand's own --help, so that the man page
# lists every option and not only the top-level ones.
# Usage: cmake -DVELKOR=<binary> -DOUTPUT=<file> -P man_subcommands.cmake
set(text "[SUBCOMMANDS]\n")
foreach(sub server start status stop "obs status" "obs peers" "obs nics" "obs links")
    separate_arguments(args UNIX_COMMAND "${sub} --help")
    execute_process(COMMAND ${VELKOR} ${args} OUTPUT_VARIABLE help RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "velkor ${sub} --help failed: ${status}")
    endif()
    # roff: a backslash is written \e, an em dash \(em, and no line may start with a dot or quote.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
    string(REPLACE "—" "\\(em" help "${help}")
    string(APPEND text ".SS \"velkor ${sub}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
