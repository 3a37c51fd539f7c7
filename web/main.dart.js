// placeholder: the compiled browser application replaces this file
