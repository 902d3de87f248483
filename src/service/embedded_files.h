#pragma once
/* A file compiled into the program; cmake/embed.cmake writes the tables of them. */
#ifdef __cplusplus
extern "C" {
#endif

struct zs_embedded_file {
    const char* path;           /* below the folder, with a leading "/": "/app.js" */
    const char* media_type;     /* the Content-Type it is served with */
    const unsigned char* bytes; /* size bytes (and a NUL after them) */
    unsigned long size;
};

/* The page's folder, src/ui, in path order. */
extern const struct zs_embedded_file zandolin_ui_files[];
extern const unsigned long zandolin_ui_files_count;

#ifdef __cplusplus
}
#endif
