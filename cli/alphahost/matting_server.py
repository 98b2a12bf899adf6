# Entry file of the matting host. The host program (alphahost) lies beside it; the
# parent names this file on the host's command line, and its stem names the server.
