# Warning set shared by every target of the project.
function(kestrix_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(KESTRIX_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
