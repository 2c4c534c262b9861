// The session manager's side of the protocol, as much of it as the end-to-end test needs.
//
//   nsm_server        (commands on standard input, one a line; what arrives on standard output)
//
// Prints "url osc.udp://127.0.0.1:PORT/" first, then one line per message received: the path
// and each argument, separated by '|'. Answers the announcement as a session manager does and
// remembers who announced. Commands: "open PATH DISPLAY_NAME CLIENT_ID", "save", "show",
// "hide"; each is sent to the client that announced, from the server's own port (the client
// answers there). Ends when standard input closes.
#include <lo/lo.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static lo_server server;
static lo_address client;

static int onMessage (const char* path, const char* types, lo_arg** argv, int argc, lo_message message, void* user)
{
    (void) user;
    printf ("%s", path);
    for (int i = 0; i < argc; ++i)
    {
        switch (types[i])
        {
            case 's': printf ("|%s", &argv[i]->s); break;
            case 'i': printf ("|%d", argv[i]->i); break;
            case 'f': printf ("|%g", (double) argv[i]->f); break;
            default: printf ("|?%c", types[i]); break;
        }
    }
    printf ("\n");

    if (strcmp (path, "/nsm/server/announce") == 0)
    {
        if (client != NULL)
            lo_address_free (client);
        char* url = lo_address_get_url (lo_message_get_source (message));
        client = lo_address_new_from_url (url);
        free (url);
        lo_send_from (client, server, LO_TT_IMMEDIATE, "/reply", "ssss", "/nsm/server/announce",
            "Welcome", "Test session manager", ":server-control:");
    }
    return 0;
}

static void command (char* line)
{
    line[strcspn (line, "\n")] = '\0';
    if (client == NULL)
    {
        printf ("! no client has announced; ignored: %s\n", line);
        return;
    }
    char* words[4] = { NULL, NULL, NULL, NULL };
    int n = 0;
    for (char* w = strtok (line, " "); w != NULL && n < 4; w = strtok (NULL, " "))
        words[n++] = w;
    if (n == 4 && strcmp (words[0], "open") == 0)
        lo_send_from (client, server, LO_TT_IMMEDIATE, "/nsm/client/open", "sss", words[1], words[2], words[3]);
    else if (n == 1 && strcmp (words[0], "save") == 0)
        lo_send_from (client, server, LO_TT_IMMEDIATE, "/nsm/client/save", "");
    else if (n == 1 && strcmp (words[0], "show") == 0)
        lo_send_from (client, server, LO_TT_IMMEDIATE, "/nsm/client/show_optional_gui", "");
    else if (n == 1 && strcmp (words[0], "hide") == 0)
        lo_send_from (client, server, LO_TT_IMMEDIATE, "/nsm/client/hide_optional_gui", "");
    else
        printf ("! unknown command\n");
}

int main (void)
{
    setvbuf (stdout, NULL, _IOLBF, 0);
    // Unbuffered, so that a line poll reported is read whole and no other waits unseen.
    setvbuf (stdin, NULL, _IONBF, 0);
    server = lo_server_new_with_proto (NULL, LO_UDP, NULL);
    if (server == NULL)
    {
        fprintf (stderr, "nsm_server: cannot open a UDP port\n");
        return 1;
    }
    lo_server_add_method (server, NULL, NULL, onMessage, NULL);
    printf ("url osc.udp://127.0.0.1:%d/\n", lo_server_get_port (server));

    char line[4096];
    struct pollfd fds[2] = { { lo_server_get_socket_fd (server), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
    for (;;)
    {
        if (poll (fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            lo_server_recv_noblock (server, 0);
        if (fds[1].revents & (POLLIN | POLLHUP))
        {
            if (fgets (line, sizeof line, stdin) == NULL)
                break;
            command (line);
        }
    }
    lo_server_free (server);
    return 0;
}
